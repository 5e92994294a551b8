/*
 * Checks the marker payload that names a file by its base64 path and kind, in both directions:
 * openPayload writes it, and parse reads it back or refuses it with nullopt. The expected payloads
 * are put together here with OpenSSL's encoder, so a mistake shared by the tested encoder and
 * decoder cannot cancel itself out. The parse table separates two kinds of damage: a bad path or
 * prefix refuses the whole payload, while a bad attribute is merely ignored.
 */
#include <vesk/protocol/FileToken.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::FileToken {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Marker's namespace and
// outside the unnamed one. PrintToString quotes the path and escapes control bytes, which keeps
// failure messages readable.
void PrintTo(const Marker& marker, std::ostream* out) {
  if (const auto* open = std::get_if<Marker::Open>(&marker.value)) {
    *out << "open(" << testing::PrintToString(open->path) << ", " << toString(open->kind) << ")";
  } else {
    *out << "close";
  }
}

namespace {

// Written out by hand: a new Kind is tested by the loops below only once it is added here.
constexpr Kind kKinds[] = {Kind::file, Kind::dir, Kind::symlink};

// OpenSSL's encoder, so the payloads do not come from the code under test.
std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. For the 8 bytes of "/srv/www" that is 4 * 3 + 1 = 13.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 13 becomes 12 in the example
  // above.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Nothing is checked or added, so rows can pass broken base64. The attributes must bring their own
// leading ";".
std::string openWith(std::string_view encoded, std::string_view attributes = "") {
  return "1337;vesk-file=" + std::string(encoded) + std::string(attributes);
}

// Every byte value that occurs in well-formed UTF-8, in well-formed sequences, NUL aside.
std::string everyUTF8Byte() {
  std::string path = "/";
  for (int c = 1; c < 0x80; ++c) path += static_cast<char>(c);
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. The two loops give 30 *
  // 64 = 1920 characters, U+0080 to U+07FF.
  for (int lead = 0xC2; lead <= 0xDF; ++lead) {
    for (int trail = 0x80; trail <= 0xBF; ++trail) {
      path += static_cast<char>(lead);
      path += static_cast<char>(trail);
    }
  }
  // Longer sequences are sampled at the edges of what is allowed, such as U+0800, U+D7FF and
  // U+E000 on either side of the surrogates, U+10000 and U+10FFFF.
  path += "\xE0\xA0\x80\xE1\x80\x80\xEC\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF";
  path += "\xF0\x90\x80\x80\xF1\x80\x80\x80\xF3\xBF\xBF\xBF\xF4\x8F\xBF\xBF";
  return path;
}

TEST(FileToken, OpenPayloadRoundTripsForEveryKind) {
  const std::vector<std::string> paths = {
      "/",
      "/a",  // three lengths: each padding form occurs
      "/ab",
      "/srv/www",
      "/home/u/My Documents/a b.txt",
      "/\u00fcn\u00efc\u00f8d\u00e9/\u65e5\u672c\u8a9e/\U0001F600.txt",
      "/e\u0301",  // decomposed text is kept as it is
      "/a;type=dir/x=y",
      "/>>>/???",  // base64 with "+" and "/"
      everyUTF8Byte(),
  };
  for (const auto& path : paths) {
    for (const auto kind : kKinds) {
      SCOPED_TRACE(testing::PrintToString(path) + " " + std::string(toString(kind)));
      const auto payload = openPayload(path, kind);
      // The written form is checked before the round trip, which alone would also pass if both
      // directions shared a wrong format.
      EXPECT_EQ(payload, openWith(base64(path), ";type=" + std::string(toString(kind))));
      EXPECT_EQ(parse(payload), Marker::open(path, kind));
    }
  }
  // A literal written out in full, so the format stays pinned even if openWith is changed along
  // with the code.
  EXPECT_EQ(openPayload("/srv/www", Kind::dir), "1337;vesk-file=L3Nydi93d3c=;type=dir");
  EXPECT_EQ(parse(closePayload), Marker::close());
}

TEST(FileToken, Parse) {
  struct Row {
    std::string_view label;
    std::string payload;
    std::optional<Marker> result;
  };
  // Kind::file is also the result when no valid type is given, so rows expecting this value show
  // the fallback.
  const auto srvWww = Marker::open("/srv/www", Kind::file);
  const auto srvWwwAs = [](Kind kind) { return Marker::open("/srv/www", kind); };
  const std::string enc = "L3Nydi93d3c=";
  // Empty pieces between separators are skipped, even ahead of the path. Base64 must be strict:
  // the standard alphabet, exact padding, no white space, and zero in the bits that padding leaves
  // unused (two with one "=", four with two). The decoded path must be absolute, well-formed UTF-8
  // and free of NUL.
  const Row rows[] = {
      {"close", "1337;vesk-file-end", Marker::close()},
      {"close with more", "1337;vesk-file-end;x", std::nullopt},
      {"s where = belongs", "1337;vesk-files=" + enc, std::nullopt},
      {"other OSC number", "1338;vesk-file=" + enc, std::nullopt},
      {"prefix is case-sensitive", "1337;VESK-file=" + enc, std::nullopt},
      {"working-directory report", "7;file://host/srv", std::nullopt},
      {"other 1337 report", "1337;CurrentDir=/srv", std::nullopt},
      {"empty payload", "", std::nullopt},
      {"no type", openWith(enc), srvWww},
      {"type dir", openWith(enc, ";type=dir"), srvWwwAs(Kind::dir)},
      {"type symlink", openWith(enc, ";type=symlink"), srvWwwAs(Kind::symlink)},
      {"unknown type word", openWith(enc, ";type=folder"), srvWww},
      {"last valid type wins", openWith(enc, ";type=dir;type=symlink"), srvWwwAs(Kind::symlink)},
      {"invalid later type ignored", openWith(enc, ";type=dir;type=folder"), srvWwwAs(Kind::dir)},
      {"other keys ignored", openWith(enc, ";name=x;size;type=dir"), srvWwwAs(Kind::dir)},
      {"key is case-sensitive", openWith(enc, ";TYPE=dir"), srvWww},
      {"empty attribute pieces", openWith(enc, ";;;type=dir;;"), srvWwwAs(Kind::dir)},
      {"leading = dropped", openWith(enc, ";=type=dir"), srvWwwAs(Kind::dir)},
      {"value with =", openWith(enc, ";type==dir"), srvWww},
      {"trailing =", openWith(enc, ";type=dir="), srvWww},
      {"type without value", openWith(enc, ";type="), srvWww},
      {"V begins with ;", openWith(";" + enc, ";type=dir"), srvWwwAs(Kind::dir)},
      {"empty V", openWith(""), std::nullopt},
      {"V of separators", openWith(";;"), std::nullopt},
      {"plus and slash", openWith("Lz4+Pg=="), Marker::open("/>>>", Kind::file)},
      {"relative path", openWith("c3J2L3d3dw=="), std::nullopt},
      {"bad character", openWith("L3Nydi93d3c*"), std::nullopt},
      {"url-safe alphabet", openWith("Lz4-Pg=="), std::nullopt},
      {"url-safe alphabet 2", openWith("Lz8_Pw=="), std::nullopt},
      {"missing padding", openWith("L3Nydi93d3c"), std::nullopt},
      {"extra padding", openWith("L3Nydi93d3c=="), std::nullopt},
      {"padding only", openWith("===="), std::nullopt},
      {"padding inside", openWith("L3Ny=i93d3c="), std::nullopt},
      {"non-zero pad bits (one =)", openWith("L2F="), std::nullopt},
      {"non-zero pad bits (two =)", openWith("Lz4+Ph=="), std::nullopt},
      {"line feed", openWith("L3Nydi93\nd3c="), std::nullopt},
      {"CR LF", openWith("L3Nydi93\r\nd3c="), std::nullopt},
      {"blank", openWith("L3Nydi93 d3c="), std::nullopt},
      {"trailing blank", openWith("L3Nydi93d3c= ", ";type=dir"), std::nullopt},
      {"not UTF-8", openWith("L/8="), std::nullopt},
      {"overlong UTF-8", openWith("L8Cv"), std::nullopt},
      {"UTF-8 surrogate", openWith("L+2ggA=="), std::nullopt},
      {"above U+10FFFF", openWith("L/SQgIA="), std::nullopt},
      {"truncated UTF-8", openWith("L+KC"), std::nullopt},
      {"NUL inside the path", openWith("L2V0Yy9wYXNzd2QALnR4dA=="), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(parse(row.payload), row.result);
  }
}

TEST(FileToken, KindWords) {
  // Ties the two functions together, so a word changed in only one of them fails here.
  for (const auto kind : kKinds) EXPECT_EQ(parseKind(toString(kind)), kind);
  EXPECT_EQ(toString(Kind::dir), "dir");
  EXPECT_EQ(parseKind("Dir"), std::nullopt);
  EXPECT_EQ(parseKind("directory"), std::nullopt);
}

}  // namespace
}  // namespace vesk::FileToken
