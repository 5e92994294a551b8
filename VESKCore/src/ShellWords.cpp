#include <vesk/core/ShellWords.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace vesk::ShellWords {

namespace {

// Deeper nesting than this is read flat: its openers and closers become command boundaries,
// which keeps the commands inside visible without unbounded recursion.
constexpr int kMaxNesting = 64;
// Strings run by `sh -c` inside strings run by `sh -c` ...
constexpr int kMaxPayloadDepth = 3;
constexpr int kMaxPayloads = 64;
constexpr std::size_t kMaxInvocations = 16;

// Characters that end a run of plain word characters.
constexpr std::string_view kSpecial = " \t\r\n\\'\"`$<>()|&;{}";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    // Escapes can spell capitals the caller's lower-casing never saw.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    cp = std::min<std::uint32_t>(cp, 0x10FFFF);
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Blank, tab, line feed and carriage return runs become one blank, none at either end.
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view source) : s_(source) {}

  // Fills `out.commands`; adds the text with quotes removed to `out.texts` when that removed
  // anything or `always`.
  void run(Reading& out, bool always) {
    out_ = &out;
    committedCommands_ = out.commands.size();
    text_.reserve(s_.size());
    list('\0', 0);
    if (failed_) {
      out.complete = false;
      out.commands.resize(committedCommands_);
      text_.resize(committedText_);
    }
    if (always || text_.size() != s_.size()) out.texts.push_back(collapse(text_));
  }

 private:
  // Per list: the command being built and its current word.
  struct Frame {
    Command command;
    std::string word;
    bool haveWord = false;
    bool wantTarget = false;  // the next word is a redirection target
    std::string op;
  };

  void endWord(Frame& f) {
    if (!f.haveWord) return;
    if (f.wantTarget) {
      f.command.redirects.push_back({std::move(f.op), std::move(f.word)});
      f.wantTarget = false;
    } else {
      f.command.words.push_back(std::move(f.word));
    }
    f.word.clear();
    f.op.clear();
    f.haveWord = false;
  }

  void endCommand(Frame& f) {
    endWord(f);
    if (f.wantTarget) {
      f.command.redirects.push_back({std::move(f.op), {}});
      f.wantTarget = false;
      f.op.clear();
    }
    if (!f.command.words.empty() || !f.command.redirects.empty()) {
      out_->commands.push_back(std::move(f.command));
    }
    f.command = {};
  }

  void emit(Frame& f, char c) {
    f.word += c;
    text_ += c;
    f.haveWord = true;
  }

  // Reads commands until `close` (")" or "`"; "\0" for the whole text).
  void list(char close, int depth) {
    Frame f;
    while (!failed_ && i_ < s_.size()) {
      const char c = s_[i_];
      if (isBlank(c) || c == '\r') {
        text_ += c;
        ++i_;
        endWord(f);
        continue;
      }
      if (c == '\n') {
        text_ += c;
        ++i_;
        endCommand(f);
        if (depth == 0) commit();
        continue;
      }
      if (close != '\0' && c == close) {
        text_ += c;
        ++i_;
        endCommand(f);
        return;
      }
      if (c == '#' && !f.haveWord) {
        // A comment runs nothing, but its text still meets the table matches, and quotes
        // in it hide nothing from them.
        for (; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
          if (s_[i_] != '\'' && s_[i_] != '"' && s_[i_] != '\\') text_ += s_[i_];
        }
        continue;
      }
      if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        endWord(f);
        const bool append = i_ + 2 < s_.size() && s_[i_ + 2] == '>';
        redirect(f, append ? "&>>" : "&>");
        continue;
      }
      if (c == ';' || c == '&' || c == '|' || c == ')') {
        // A ")" that closes nothing ends a command, like any separator.
        text_ += c;
        ++i_;
        endCommand(f);
        continue;
      }
      if (c == '(') {
        text_ += c;
        ++i_;
        endCommand(f);
        if (depth < kMaxNesting) list(')', depth + 1);
        continue;
      }
      if ((c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        text_ += c;
        text_ += '(';
        i_ += 2;
        substitution(f, ')', depth);
        continue;
      }
      if (c == '<' || c == '>') {
        // A word of digits (or {name}) right before the operator names a descriptor.
        if (f.haveWord && !f.wantTarget && isDescriptor(f.word)) {
          f.word.clear();
          f.haveWord = false;
        } else {
          endWord(f);
        }
        redirect(f, operatorAt());
        continue;
      }
      wordPart(f, depth, false);
    }
    if (close != '\0' && !failed_ && depth > 0) fail();
    if (!failed_) endCommand(f);
  }

  static bool isDescriptor(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), isDigit)) return true;
    return word.size() > 2 && word.front() == '{' && word.back() == '}' &&
           std::all_of(word.begin() + 1, word.end() - 1, isNameChar);
  }

  std::string_view operatorAt() const {
    static constexpr std::array<std::string_view, 10> ops = {"<<<", "<<-", "<<", "<>", "<&",
                                                             ">>",  ">|",  ">&", "<",  ">"};
    const std::string_view rest = s_.substr(i_);
    for (const auto op : ops) {
      if (rest.starts_with(op)) return op;
    }
    return rest.substr(0, 1);
  }

  void redirect(Frame& f, std::string_view op) {
    if (f.wantTarget) f.command.redirects.push_back({std::move(f.op), {}});
    text_ += op;
    i_ += op.size();
    f.op = std::string(op);
    f.wantTarget = true;
  }

  // "$(", "`", "<(" or ">(" already consumed: the commands up to `close` are listed on their
  // own and the word holds "$()" for their unknown output.
  void substitution(Frame& f, char close, int depth) {
    f.word += "$()";
    f.haveWord = true;
    if (depth < kMaxNesting) list(close, depth + 1);
  }

  // One piece of a word at i_: a plain character, an escape, a quoted string or an expansion.
  void wordPart(Frame& f, int depth, bool inDouble) {
    const char c = s_[i_];
    if (quoteNesting_ >= kMaxNesting) {
      emit(f, c);  // quotes in ${...} in quotes ... this deep are taken as they stand
      ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) {
        emit(f, c);
        ++i_;
      } else if (s_[i_ + 1] == '\n') {
        i_ += 2;  // line continuation
      } else {
        emit(f, s_[i_ + 1]);
        i_ += 2;
      }
      return;
    }
    if (c == '\'' && !inDouble) {
      const auto end = s_.find('\'', i_ + 1);
      if (end == std::string_view::npos) return fail();
      const auto body = s_.substr(i_ + 1, end - i_ - 1);
      f.word += body;
      text_ += body;
      f.haveWord = true;
      i_ = end + 1;
      return;
    }
    if (c == '"' && !inDouble) {
      ++i_;
      f.haveWord = true;
      doubleQuoted(f, depth);
      return;
    }
    if (c == '`') {
      text_ += c;
      ++i_;
      substitution(f, '`', depth);
      return;
    }
    if (c == '$' && i_ + 1 < s_.size()) {
      const char next = s_[i_ + 1];
      if (next == '\'' && !inDouble) {
        i_ += 2;
        ansiC(f);
        return;
      }
      if (next == '"' && !inDouble) {
        i_ += 2;
        f.haveWord = true;
        doubleQuoted(f, depth);
        return;
      }
      if (next == '(') {
        text_ += "$(";
        i_ += 2;
        substitution(f, ')', depth);
        return;
      }
      if (next == '{') {
        parameter(f, depth);
        return;
      }
    }
    // A run of characters that mean nothing special goes in whole.
    const auto end = std::min(s_.find_first_of(kSpecial, i_ + 1), s_.size());
    const auto run = s_.substr(i_, end - i_);
    f.word += run;
    text_ += run;
    f.haveWord = true;
    i_ = end;
  }

  // After the opening quote; up to and including the closing one.
  void doubleQuoted(Frame& f, int depth) {
    const Nested nested(quoteNesting_);
    while (!failed_) {
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        if (next == '\n') {
          i_ += 2;
          continue;
        }
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          emit(f, next);
          i_ += 2;
          continue;
        }
        emit(f, c);
        ++i_;
        continue;
      }
      wordPart(f, depth, true);
    }
  }

  // "${...}" kept as written, with the commands of any substitution inside listed.
  void parameter(Frame& f, int depth) {
    const Nested nested(quoteNesting_);
    emit(f, '$');
    emit(f, '{');
    i_ += 2;
    int open = 1;
    while (!failed_) {
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      if (c == '}' || c == '{') {
        open += c == '{' ? 1 : -1;
        emit(f, c);
        ++i_;
        if (open == 0) return;
        continue;
      }
      wordPart(f, depth, false);
    }
  }

  // "$'...'" with its backslash escapes decoded, after the opening "$'".
  void ansiC(Frame& f) {
    f.haveWord = true;
    bool cut = false;  // an escaped NUL ends the string's value
    const auto put = [&](std::uint32_t cp) {
      if (cp == 0) cut = true;
      if (cut) return;
      std::string bytes;
      appendUtf8(bytes, cp);
      f.word += bytes;
      text_ += bytes;
    };
    const auto digits = [&](std::size_t from, std::size_t most, int base) {
      std::uint32_t value = 0;
      std::size_t n = 0;
      while (n < most && from + n < s_.size()) {
        const int d = base == 16
                          ? hexValue(s_[from + n])
                          : (s_[from + n] >= '0' && s_[from + n] <= '7' ? s_[from + n] - '0' : -1);
        if (d < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        ++n;
      }
      return std::pair{value, n};
    };
    while (true) {
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\' || i_ + 1 >= s_.size()) {
        if (!cut) {
          f.word += c;
          text_ += c;
        }
        ++i_;
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a':
          put(7);
          break;
        case 'b':
          put(8);
          break;
        case 'e':
        case 'E':
          put(27);
          break;
        case 'f':
          put(12);
          break;
        case 'n':
          put(10);
          break;
        case 'r':
          put(13);
          break;
        case 't':
          put(9);
          break;
        case 'v':
          put(11);
          break;
        case 'c':
          if (i_ < s_.size()) put(static_cast<unsigned char>(s_[i_++]) & 0x1Fu);
          break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t most = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          const auto [value, n] = digits(i_, most, 16);
          if (n == 0) {
            put('\\');
            put(static_cast<unsigned char>(e));
          } else {
            put(value);
          }
          i_ += n;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            const auto [value, n] = digits(i_ - 1, 3, 8);
            put(value & 0xFF);
            i_ += n - 1;
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            put(static_cast<unsigned char>(e));
          } else {
            put('\\');
            put(static_cast<unsigned char>(e));
          }
      }
    }
  }

  void commit() {
    committedCommands_ = out_->commands.size();
    committedText_ = text_.size();
  }

  void fail() { failed_ = true; }

  struct Nested {
    explicit Nested(int& level) : level_(level) { ++level_; }
    ~Nested() { --level_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    int& level_;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  Reading* out_ = nullptr;
  std::string text_;
  std::size_t committedCommands_ = 0;
  std::size_t committedText_ = 0;
  bool failed_ = false;
  int quoteNesting_ = 0;
};

// ---- Wrappers ----

struct Wrapper {
  std::string_view name;
  std::string_view argLetters;        // short options that take a value
  std::string_view ambiguousLetters;  // take a value in one letter case and not in the other
  std::span<const std::string_view> argLongs;  // long options taking the next word
  int operands = 0;                            // operands before the command (timeout's limit)
};

constexpr std::array<std::string_view, 11> kSudoLongs = {
    "--close-from", "--chdir", "--chroot", "--group",      "--host",           "--prompt",
    "--role",       "--type",  "--user",   "--other-user", "--command-timeout"};
constexpr std::array<std::string_view, 3> kEnvLongs = {"--unset", "--chdir", "--split-string"};
constexpr std::array<std::string_view, 1> kNiceLongs = {"--adjustment"};
constexpr std::array<std::string_view, 2> kTimeoutLongs = {"--signal", "--kill-after"};
constexpr std::array<std::string_view, 2> kTimeLongs = {"--format", "--output"};
constexpr std::array<std::string_view, 6> kXargsLongs = {
    "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
constexpr std::array<std::string_view, 3> kStdbufLongs = {"--input", "--output", "--error"};

// Letters are given in both cases where the case matters; "HPA" of sudo and "EILP" of
// xargs take a value in one case only.
constexpr std::array<Wrapper, 13> kWrappers = {{
    {"sudo", "CDgRrTtUu", "HhPpAa", kSudoLongs, 0},
    {"doas", "aCu", "", {}, 0},
    {"env", "uCSPcsp", "", kEnvLongs, 0},
    {"command", "", "", {}, 0},
    {"exec", "a", "", {}, 0},
    {"nice", "n", "", kNiceLongs, 0},
    {"nohup", "", "", {}, 0},
    {"timeout", "sk", "", kTimeoutLongs, 1},
    {"time", "fo", "", kTimeLongs, 0},
    {"xargs", "adnsa", "EeIiLlPp", kXargsLongs, 0},
    {"busybox", "", "", {}, 0},
    {"stdbuf", "ioe", "", kStdbufLongs, 0},
    {"setsid", "", "", {}, 0},
}};

constexpr std::array<std::string_view, 15> kReserved = {
    "!",  "{",    "}",     "if",    "then", "else",     "elif",  "fi",
    "do", "done", "while", "until", "esac", "function", "coproc"};

const Wrapper* wrapperNamed(std::string_view name) {
  for (const auto& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

class Resolver {
 public:
  Resolver(const Command& command, std::vector<Invocation>& out)
      : words_(command.words), out_(out) {
    out_.clear();
  }

  void run() {
    const auto& first = words_.empty() ? std::string() : words_.front();
    if (!words_.empty() && !isAssignment(first) && !wrapperNamed(programName(first)) &&
        std::find(kReserved.begin(), kReserved.end(), first) == kReserved.end()) {
      out_.push_back({0, {}});  // the common case: the first word is the program
      return;
    }
    walk(0, {});
  }

 private:
  void found(std::size_t program, std::vector<std::size_t> assignments) {
    Invocation inv{program, std::move(assignments)};
    if (out_.size() < kMaxInvocations && std::find(out_.begin(), out_.end(), inv) == out_.end()) {
      out_.push_back(std::move(inv));
    }
  }

  void walk(std::size_t i, std::vector<std::size_t> assignments) {
    const std::size_t n = words_.size();
    while (out_.size() < kMaxInvocations) {
      while (i < n && isAssignment(words_[i])) assignments.push_back(i++);
      if (i >= n) return found(n, std::move(assignments));
      const std::string_view word = words_[i];
      if (std::find(kReserved.begin(), kReserved.end(), word) != kReserved.end()) {
        ++i;
        continue;
      }
      const Wrapper* wrapper = wrapperNamed(programName(word));
      if (!wrapper) return found(i, std::move(assignments));
      options(*wrapper, i + 1, assignments);
      return;
    }
  }

  // Skips the wrapper's options from `j`, then walks on from its command.
  void options(const Wrapper& w, std::size_t j, const std::vector<std::size_t>& assignments) {
    const std::size_t n = words_.size();
    int operands = w.operands;
    while (j < n) {
      const std::string_view a = words_[j];
      if (a == "--") {
        ++j;
        break;
      }
      if (a.starts_with("--")) {
        const bool takesNext =
            a.find('=') == std::string_view::npos &&
            std::find(w.argLongs.begin(), w.argLongs.end(), a) != w.argLongs.end();
        j += takesNext ? 2 : 1;
        continue;
      }
      if (a.size() > 1 && a.front() == '-') {
        bool consumedNext = false;
        for (std::size_t k = 1; k < a.size(); ++k) {
          const char ch = a[k];
          if (w.ambiguousLetters.find(ch) != std::string_view::npos) {
            // Read as a flag here; the branch reads it as taking a value.
            const std::size_t after = k + 1 < a.size() ? j + 1 : j + 2;
            branch(w, after, assignments, operands);
            continue;
          }
          if (w.argLetters.find(ch) != std::string_view::npos) {
            consumedNext = k + 1 == a.size();
            break;
          }
        }
        j += consumedNext ? 2 : 1;
        continue;
      }
      if (operands > 0) {
        --operands;
        ++j;
        continue;
      }
      break;
    }
    while (operands-- > 0 && j < n) ++j;
    walk(j, assignments);
  }

  void branch(const Wrapper& w, std::size_t j, const std::vector<std::size_t>& assignments,
              int operands) {
    if (out_.size() >= kMaxInvocations || ++branches_ > kMaxInvocations) return;
    Wrapper rest = w;
    rest.operands = operands;
    options(rest, j, assignments);
  }

  const std::vector<std::string>& words_;
  std::vector<Invocation>& out_;
  std::size_t branches_ = 0;
};

// ---- Strings that are run as commands ----

constexpr std::array<std::string_view, 8> kShells = {"sh",  "bash", "dash", "zsh",
                                                     "ksh", "ash",  "mksh", "yash"};

std::string joinedFrom(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (k > from) out += ' ';
    out += words[k];
  }
  return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[k]) return false;
  }
  return true;
}

// The string a shell runs with -c: the first operand after an option cluster holding "c".
void shellPayload(const std::vector<std::string>& words, std::size_t program,
                  std::vector<std::string>& payloads) {
  bool command = false;
  for (std::size_t k = program + 1; k < words.size(); ++k) {
    const std::string_view a = words[k];
    if (a == "--" || a == "-") {
      if (command && k + 1 < words.size()) payloads.push_back(words[k + 1]);
      return;
    }
    if (a.starts_with("--")) {
      if (a == "--rcfile" || a == "--init-file") ++k;
      continue;
    }
    if (a.size() > 1 && (a.front() == '-' || a.front() == '+')) {
      for (std::size_t c = 1; c < a.size(); ++c) {
        if (a[c] == 'c') command = true;
        if (a[c] == 'o' || a[c] == 'O') ++k;  // -o option-name
      }
      continue;
    }
    if (command) payloads.push_back(std::string(a));
    return;
  }
}

void payloadsOf(const Command& command, std::vector<std::string>& payloads) {
  const auto& words = command.words;
  for (const auto& inv : invocations(command)) {
    if (inv.program >= words.size()) continue;
    const std::string_view name = programName(words[inv.program]);
    if (name == "eval") {
      payloads.push_back(joinedFrom(words, inv.program + 1));
    } else if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) {
      shellPayload(words, inv.program, payloads);
    } else if (name == "su") {
      for (std::size_t k = inv.program + 1; k < words.size(); ++k) {
        const std::string_view a = words[k];
        if ((a == "-c" || a == "--command" || a == "--session-command") && k + 1 < words.size()) {
          payloads.push_back(words[k + 1]);
        } else if (a.starts_with("--command=") || a.starts_with("--session-command=")) {
          payloads.push_back(std::string(a.substr(a.find('=') + 1)));
        }
      }
    }
  }
  // env -S splits its value into words and runs them; the wrapper reading skips the value.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (programName(words[k]) != "env") continue;
    for (std::size_t m = k + 1; m < words.size(); ++m) {
      const std::string_view a = words[m];
      if (a == "-S" || a == "-s" || a == "--split-string") {
        if (m + 1 < words.size()) payloads.push_back(joinedFrom(words, m + 1));
        break;
      }
      if (startsWithIgnoringCase(a, "-s") && a.size() > 2) {
        payloads.push_back(std::string(a.substr(2)) + " " + joinedFrom(words, m + 1));
        break;
      }
      if (a.starts_with("--split-string=")) {
        payloads.push_back(std::string(a.substr(15)) + " " + joinedFrom(words, m + 1));
        break;
      }
      if (!a.starts_with('-') && !isAssignment(a)) break;  // env's command
    }
  }
}

// `budget` counts the strings still to be read, so that wrappers read several ways cannot
// multiply the work.
void readInto(Reading& out, std::string_view text, int depth, int& budget) {
  const std::size_t first = out.commands.size();
  Reader reader(text);
  reader.run(out, depth > 0);
  if (depth >= kMaxPayloadDepth) return;
  const std::size_t last = out.commands.size();
  std::vector<std::string> payloads;
  for (std::size_t k = first; k < last; ++k) payloadsOf(out.commands[k], payloads);
  std::sort(payloads.begin(), payloads.end());
  payloads.erase(std::unique(payloads.begin(), payloads.end()), payloads.end());
  for (const auto& payload : payloads) {
    if (budget-- <= 0) return;
    readInto(out, payload, depth + 1, budget);
  }
}

}  // namespace

Reading read(std::string_view text) {
  Reading out;
  int budget = kMaxPayloads;
  readInto(out, text, 0, budget);
  return out;
}

std::vector<Invocation> invocations(const Command& command) {
  std::vector<Invocation> out;
  invocations(command, out);
  return out;
}

void invocations(const Command& command, std::vector<Invocation>& out) {
  Resolver(command, out).run();
}

std::string_view programName(std::string_view word) {
  const auto slash = word.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return word;
  return word.substr(slash + 1);
}

bool isAssignment(std::string_view word) {
  if (word.empty() || !isNameStart(word.front())) return false;
  std::size_t k = 1;
  while (k < word.size() && isNameChar(word[k])) ++k;
  if (k < word.size() && word[k] == '+') ++k;
  return k < word.size() && word[k] == '=';
}

}  // namespace vesk::ShellWords
