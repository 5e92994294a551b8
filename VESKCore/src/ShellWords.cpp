// The shell reading of a command line for the command policy (see ShellWords.hpp): a reader of
// POSIX shell syntax that lists the simple commands with their unquoted words, a resolver of
// the program behind wrappers, and the texts that run as more shell code.

#include <vesk/core/ShellWords.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

namespace vesk::ShellWords {

namespace {

// Deeper nesting than this is read flat: its openers and closers become command boundaries,
// which keeps the commands inside visible without unbounded recursion.
constexpr int kMaxNesting = 64;
// Texts run by `sh -c` inside texts run by `sh -c` (or aliases, functions ...) ...
constexpr int kMaxPayloadDepth = 3;
constexpr int kMaxPayloads = 64;
// All texts read as commands together stay within this many times the line, plus a little,
// so that aliases, functions and variables cannot multiply the work.
constexpr std::size_t kPayloadBytesPerByte = 1;
constexpr std::size_t kPayloadBytesExtra = 64 * 1024;
constexpr std::size_t kMaxInvocations = 16;
// Values of one variable (a for loop's word list, assignments in turn) and of one alias tried.
// Names themselves are not bounded apart from the line: a flood of them must not push the one
// that matters out.
constexpr std::size_t kMaxValues = 4;

constexpr std::size_t npos = std::string::npos;

// Characters that end a run of plain word characters.
constexpr std::string_view kSpecial = " \t\r\n\\'\"`$<>()|&;{}";

constexpr std::array<std::string_view, 15> kReserved = {
    "!",  "{",    "}",     "if",    "then", "else",     "elif",  "fi",
    "do", "done", "while", "until", "esac", "function", "coproc"};

constexpr std::array<std::string_view, 11> kShells = {"sh",   "bash", "dash", "zsh", "ksh", "ash",
                                                      "mksh", "yash", "fish", "csh", "tcsh"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
bool isReserved(std::string_view word) {
  // Most words are not: their length or first letter tells at once.
  if (word.empty() || word.size() > 8) return false;
  switch (word.front()) {
    case '!':
    case '{':
    case '}':
    case 'i':
    case 't':
    case 'e':
    case 'f':
    case 'd':
    case 'w':
    case 'u':
    case 'c':
      break;
    default:
      return false;
  }
  return std::find(kReserved.begin(), kReserved.end(), word) != kReserved.end();
}

// kSpecial as a table.
constexpr std::array<bool, 256> kSpecialTable = [] {
  std::array<bool, 256> table{};
  for (const char c : kSpecial) table[static_cast<unsigned char>(c)] = true;
  table[0] = true;
  return table;
}();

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
  // `pipelines` numbers pipelines across every text of one reading; `top` records where the
  // line's commands start.
  Reader(std::string_view source, Reading& out, std::size_t& pipelines, bool top)
      : s_(source), out_(out), pipelines_(pipelines), top_(top) {}

  // Fills `out.commands`; adds the text with quotes removed to `out.texts` when that removed
  // anything or `always`. A text that does not parse marks the reading incomplete when
  // `marks`.
  void run(bool always, bool marks) {
    commit();
    text_.reserve(s_.size());
    // About one command per separator: grown once, not doubled again and again.
    const auto separators =
        static_cast<std::size_t>(std::count_if(s_.begin(), s_.end(), [](char c) {
          return c == ';' || c == '|' || c == '&' || c == '\n';
        }));
    out_.commands.reserve(out_.commands.size() + separators + 1);
    list('\0', 0);
    if (failed_) {
      if (marks) out_.complete = false;
      out_.commands.resize(committed_.commands);
      out_.functions.resize(committed_.functions);
      out_.loops.resize(committed_.loops);
      out_.starts.resize(committed_.starts);
      text_.resize(committed_.text);
    }
    if (always || text_.size() != s_.size()) out_.texts.push_back(collapse(text_));
  }

 private:
  struct Document {
    std::size_t redirect = 0;
    bool quoted = false;
  };

  // Per list: the command being built and its current word.
  struct Frame {
    Command command;
    std::string word;
    WordTraits traits;
    bool haveWord = false;
    bool wantTarget = false;  // the next word is a redirection target
    std::string op;
    bool commandPosition = true;  // every word so far is a reserved word
    bool pipedNext = false;       // the next command reads the pipe
    std::size_t pipeline = 0;
    std::size_t pipelineStart = 0;    // index of the pipeline's first command
    std::vector<Document> documents;  // here-documents of `command`
  };

  // A brace group or loop not closed yet.
  struct Open {
    bool loop = false;
    std::size_t first = 0;
    std::size_t body = npos;
    std::string function;  // the group is this function's body
    bool forever = false;
    bool until = false;
    bool holds = true;           // every command of the condition so far always holds
    std::size_t conditions = 0;  // commands of the condition so far
  };

  struct PendingDocument {
    std::size_t command = 0;
    std::size_t redirect = 0;
    bool quoted = false;
  };

  void newPipeline(Frame& f) {
    f.pipeline = ++pipelines_;
    f.pipelineStart = out_.commands.size();
    f.pipedNext = false;
  }

  void recordStart(int depth) {
    if (top_ && depth == 0) out_.starts.push_back(i_);
  }

  void endWord(Frame& f) {
    if (!f.haveWord) return;
    if (f.wantTarget) {
      if (f.op == "<<" || f.op == "<<-") {
        f.documents.push_back({f.command.redirects.size(), f.traits.quoted});
      }
      f.command.redirects.push_back({std::move(f.op), std::move(f.word), {}});
      f.wantTarget = false;
    } else if (!keyword(f)) {
      f.command.add(std::move(f.word), f.traits);
    }
    f.word.clear();
    f.op.clear();
    f.traits = {};
    f.haveWord = false;
  }

  // Reserved words at the start of a command open and close the groups and loops whose
  // shape the policy reads. True when the word is taken (a function's name).
  bool keyword(Frame& f) {
    if (!f.commandPosition) return false;
    const std::string& w = f.word;
    if (!functionKeyword_ && !isReserved(w) && w != "for" && w != "select") {
      f.commandPosition = false;
      pendingFunction_.clear();
      return false;
    }
    if (!f.traits.literal() || f.traits.quoted) {
      f.commandPosition = false;  // a quoted reserved word is a plain word
      pendingFunction_.clear();
      functionKeyword_ = false;
      return false;
    }
    if (functionKeyword_) {
      functionKeyword_ = false;
      pendingFunction_ = w;
      return true;
    }
    const std::size_t here = out_.commands.size();
    if (w == "function") {
      functionKeyword_ = true;
      return true;
    }
    if (w == "{") {
      opening();
      open_.push_back({false, here, npos, std::exchange(pendingFunction_, {}), false, false});
      return false;
    }
    if (w == "}") {
      while (!open_.empty()) {
        Open group = std::move(open_.back());
        open_.pop_back();
        if (group.loop) continue;
        if (!group.function.empty()) out_.functions.push_back({group.function, group.first, here});
        break;
      }
      return false;
    }
    pendingFunction_.clear();
    if (w == "while" || w == "until" || w == "for" || w == "select") {
      opening();
      open_.push_back({true, here, npos, {}, false, w == "until"});
      if (w == "for" || w == "select") f.commandPosition = false;
      return false;
    }
    if (w == "do") {
      if (!open_.empty() && open_.back().loop && open_.back().body == npos) {
        Open& loop = open_.back();
        loop.body = here;
        loop.forever = loop.forever || (loop.holds && loop.conditions > 0);
      }
      return false;
    }
    if (w == "done") {
      while (!open_.empty()) {
        Open group = std::move(open_.back());
        open_.pop_back();
        if (!group.loop) continue;
        const std::size_t body = group.body == npos ? here : group.body;
        out_.loops.push_back({group.first, body, here, group.forever});
        break;
      }
      return false;
    }
    if (isReserved(w)) return false;
    f.commandPosition = false;
    return false;
  }

  // Whether a command of a while or until loop's condition always holds (true, :, [ x ];
  // until false). Judged as each command ends, so that nested loops cost nothing more.
  static bool holds(const Command& c, bool until) {
    const auto& words = c.words;
    std::size_t p = 0;
    while (p < words.size() && isReserved(words[p])) ++p;
    if (p == words.size()) return true;
    const std::string_view program = programName(words[p]);
    const std::size_t args = words.size() - p - 1;
    if (until) return program == "false" && args == 0;
    if (program == "true" || program == ":") return true;
    if (program == "[" || program == "[[") {
      return args == 2 && !words[p + 1].empty() && words[p + 1].front() != '-';
    }
    return program == "test" && args == 1 && !words[p + 1].empty() && words[p + 1].front() != '-';
  }

  // A group opens inside a loop's condition: that condition is no plain "true".
  void opening() {
    if (!open_.empty() && open_.back().loop && open_.back().body == npos) {
      open_.back().holds = false;
    }
  }

  void endCommand(Frame& f) {
    endWord(f);
    if (f.wantTarget) {
      f.command.redirects.push_back({std::move(f.op), {}, {}});
      f.wantTarget = false;
      f.op.clear();
    }
    if (!f.command.words.empty() || !f.command.redirects.empty()) {
      f.command.pipeline = f.pipeline;
      f.command.piped = f.pipedNext;
      f.pipedNext = false;
      const std::size_t index = out_.commands.size();
      for (const auto& d : f.documents) documents_.push_back({index, d.redirect, d.quoted});
      if (!open_.empty() && open_.back().loop && open_.back().body == npos) {
        Open& loop = open_.back();
        loop.holds = loop.holds && holds(f.command, loop.until);
        ++loop.conditions;
      }
      out_.commands.push_back(std::move(f.command));
    }
    f.documents.clear();
    f.command = {};
    f.commandPosition = true;
    functionKeyword_ = false;
  }

  void background(const Frame& f) {
    for (std::size_t k = f.pipelineStart; k < out_.commands.size(); ++k) {
      out_.commands[k].background = true;
    }
  }

  void emit(Frame& f, char c) {
    f.word += c;
    text_ += c;
    f.haveWord = true;
  }

  static void markExpansion(Frame& f, bool inDouble) {
    if (f.word.empty()) f.traits.leadingExpansion = true;
    f.traits.expands = true;
    if (!inDouble) f.traits.unquotedExpansion = true;
  }

  // Reads commands until `close` (")" or "`"; "\0" for the whole text).
  void list(char close, int depth) {
    Frame f;
    newPipeline(f);
    while (!failed_ && i_ < s_.size()) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      // No NUL reaches a shell (a command line is a C string): it ends the word.
      if (isBlank(c) || c == '\r' || c == '\0') {
        text_ += c;
        ++i_;
        endWord(f);
        continue;
      }
      if (c == '\n') {
        text_ += c;
        ++i_;
        endCommand(f);
        if (!f.pipedNext) newPipeline(f);
        hereDocuments(depth);
        if (depth == 0) commit();
        recordStart(depth);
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
      if (c == '&' && next == '>') {
        endWord(f);
        const bool append = i_ + 2 < s_.size() && s_[i_ + 2] == '>';
        redirect(f, append ? "&>>" : "&>");
        continue;
      }
      if (c == '|') {
        const bool orElse = next == '|';
        const std::size_t width = (orElse || next == '&') ? 2 : 1;
        text_ += s_.substr(i_, width);
        i_ += width;
        endCommand(f);
        if (orElse) {
          newPipeline(f);
        } else {
          f.pipedNext = true;
        }
        recordStart(depth);
        continue;
      }
      if (c == '&' || c == ';' || c == ')') {
        // A ")" that closes nothing ends a command, like any separator.
        const bool andThen = c == '&' && next == '&';
        text_ += s_.substr(i_, andThen ? 2 : 1);
        i_ += andThen ? 2 : 1;
        endCommand(f);
        if (c == '&' && !andThen) background(f);
        newPipeline(f);
        recordStart(depth);
        continue;
      }
      if (c == '(') {
        if (functionHeader(f) || arithmeticFor(f)) continue;
        if (next == '(' && !f.haveWord && arithmeticEnd(i_) != npos) {
          // ((expression)): a command of its own, whose "<<" shifts
          f.traits = {};
          arithmetic(f, depth);
          endCommand(f);
          continue;
        }
        if (f.haveWord && !f.wantTarget && f.command.words.empty() && f.word.ends_with('=') &&
            isAssignment(f.word + "x")) {
          arrayValue(f, depth);
          continue;
        }
        text_ += c;
        ++i_;
        endCommand(f);
        const std::string function = std::exchange(pendingFunction_, {});
        const std::size_t first = out_.commands.size();
        if (depth < kMaxNesting) list(')', depth + 1);
        if (!function.empty() && !failed_) {
          out_.functions.push_back({function, first, out_.commands.size()});
        }
        continue;
      }
      if ((c == '<' || c == '>') && next == '(') {
        text_ += c;
        text_ += '(';
        i_ += 2;
        markExpansion(f, false);
        substitution(f, ')', depth);
        continue;
      }
      if (c == '<' || c == '>') {
        // A word of digits (or {name}) right before the operator names a descriptor.
        if (f.haveWord && !f.wantTarget && isDescriptor(f.word)) {
          f.word.clear();
          f.traits = {};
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

  // "name()" or "name ()", also after "function": the empty parentheses of a definition.
  // After other words ("sudo f() ...") a shell refuses the line; it is read as a definition
  // all the same, so that no prefix hides a body from the floor.
  bool functionHeader(Frame& f) {
    std::size_t k = i_ + 1;
    while (k < s_.size() && isBlank(s_[k])) ++k;
    if (k >= s_.size() || s_[k] != ')' || f.wantTarget) return false;
    std::string name;
    if (f.haveWord) {
      name = f.word;
    } else if (!f.command.words.empty()) {
      name = f.command.words.back();
    } else if (!pendingFunction_.empty()) {
      name = pendingFunction_;
    } else {
      return false;
    }
    if (name.empty() || isAssignment(name) || isReserved(name)) return false;
    if (f.haveWord) {
      f.word.clear();
      f.traits = {};
      f.haveWord = false;
    } else if (!f.command.words.empty()) {
      f.command.words.pop_back();
      if (f.command.spelling.size() > f.command.words.size()) {
        f.command.spelling.resize(f.command.words.size());
      }
    }
    endCommand(f);  // whatever came before the name
    text_ += s_.substr(i_, k + 1 - i_);
    i_ = k + 1;
    functionKeyword_ = false;
    pendingFunction_ = std::move(name);
    return true;
  }

  // for ((init; condition; step)): endless when the condition is empty.
  bool arithmeticFor(Frame& f) {
    if (f.haveWord && f.word == "for" && f.command.words.empty() && i_ + 1 < s_.size() &&
        s_[i_ + 1] == '(') {
      endWord(f);
    }
    if (f.haveWord || f.command.words.size() != 1 || f.command.words.front() != "for" ||
        i_ + 1 >= s_.size() || s_[i_ + 1] != '(' || open_.empty() || !open_.back().loop) {
      return false;
    }
    const std::size_t close = arithmeticEnd(i_);
    if (close == npos) return false;
    const std::size_t end = close - 1;  // the first of the two ")"
    const std::string_view header = s_.substr(i_ + 2, end - i_ - 2);
    const std::size_t semi = header.find(';');
    const std::size_t semi2 = semi == npos ? npos : header.find(';', semi + 1);
    if (semi2 != npos) {
      const std::string_view condition = header.substr(semi + 1, semi2 - semi - 1);
      open_.back().forever = std::all_of(condition.begin(), condition.end(), isBlank);
    }
    text_ += s_.substr(i_, end + 2 - i_);
    i_ = end + 2;
    return true;
  }

  // NAME=(...): the elements belong to the assignment word.
  void arrayValue(Frame& f, int depth) {
    const Nested nested(quoteNesting_);
    emit(f, '(');
    ++i_;
    while (!failed_) {
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_];
      if (c == ')') {
        emit(f, c);
        ++i_;
        return;
      }
      if (isBlank(c) || c == '\n' || c == '\r') {
        emit(f, ' ');
        ++i_;
        continue;
      }
      wordPart(f, depth, false);
    }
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
    if (f.wantTarget) f.command.redirects.push_back({std::move(f.op), {}, {}});
    text_ += op;
    i_ += op.size();
    f.op = std::string(op);
    f.wantTarget = true;
  }

  // After the line that holds their operators: each here-document's text up to its
  // delimiter line. Unless the delimiter was quoted, substitutions in it run.
  void hereDocuments(int depth) {
    for (std::size_t next = 0; next < documents_.size() && !failed_; ++next) {
      const PendingDocument doc = documents_[next];
      const Redirect& r = out_.commands[doc.command].redirects[doc.redirect];
      const std::string delimiter = r.target;
      const bool stripTabs = r.op == "<<-";
      Frame body;
      bool lineStart = true;
      while (!failed_ && i_ < s_.size()) {
        if (lineStart) {
          std::size_t from = i_;
          if (stripTabs) {
            while (from < s_.size() && s_[from] == '\t') ++from;
          }
          const std::size_t eol = std::min(s_.find('\n', from), s_.size());
          if (s_.substr(from, eol - from) == delimiter) {
            text_ += s_.substr(i_, eol - i_);
            i_ = eol;
            if (i_ < s_.size()) {
              text_ += '\n';
              ++i_;
            }
            break;
          }
          text_ += s_.substr(i_, from - i_);
          i_ = from;
          lineStart = false;
          if (i_ >= s_.size()) break;
        }
        const char c = s_[i_];
        if (c == '\n') {
          emit(body, c);
          ++i_;
          lineStart = true;
          continue;
        }
        if (!doc.quoted && (c == '$' || c == '`' || c == '\\')) {
          wordPart(body, depth, true);
          continue;
        }
        emit(body, c);
        ++i_;
      }
      out_.commands[doc.command].redirects[doc.redirect].body = std::move(body.word);
    }
    documents_.clear();
  }

  // Where "((" at `open` is closed by "))", as an arithmetic expression; npos when the
  // parentheses close otherwise (two nested subshells, "((a); b)") or hold quotes or lines.
  // The matching parentheses of the whole text are found once, so that many "((" cost no more
  // than one.
  std::size_t arithmeticEnd(std::size_t open) {
    if (closing_.empty()) {
      closing_.assign(s_.size(), npos);
      plain_.assign(s_.size() + 1, 0);
      std::vector<std::size_t> opened;
      for (std::size_t k = 0; k < s_.size(); ++k) {
        const char c = s_[k];
        const bool plain = c != '\'' && c != '"' && c != '`' && c != '\n';
        plain_[k + 1] = plain_[k] + (plain ? 0 : 1);
        if (c == '\\' && k + 1 < s_.size()) {
          plain_[k + 2] = plain_[k + 1] + (s_[k + 1] == '\n' ? 1 : 0);
          ++k;
        } else if (c == '(') {
          opened.push_back(k);
        } else if (c == ')' && !opened.empty()) {
          closing_[opened.back()] = k;
          opened.pop_back();
        }
      }
    }
    if (open + 1 >= s_.size()) return npos;
    const std::size_t close = closing_[open];
    if (close == npos || close < open + 3 || closing_[open + 1] != close - 1) return npos;
    return plain_[close + 1] == plain_[open] ? close : npos;
  }

  // "$((...))" or "((...))" at i_: kept in the word as written, with the commands of any
  // substitution inside listed; "<<" in it is a shift, not a here-document.
  void arithmetic(Frame& f, int depth) {
    const std::size_t end = arithmeticEnd(s_[i_] == '$' ? i_ + 1 : i_);
    while (i_ <= end && !failed_) {
      if (s_[i_] == '$' && i_ + 1 < end && s_[i_ + 1] == '(' && s_[i_ + 2] != '(') {
        wordPart(f, depth, true);  // $(...) inside
        continue;
      }
      emit(f, s_[i_]);
      ++i_;
    }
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
        f.traits.quoted = true;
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
      f.traits.quoted = true;
      i_ = end + 1;
      return;
    }
    if (c == '"' && !inDouble) {
      ++i_;
      f.haveWord = true;
      f.traits.quoted = true;
      doubleQuoted(f, depth);
      return;
    }
    if (c == '`') {
      text_ += c;
      ++i_;
      markExpansion(f, inDouble);
      substitution(f, '`', depth);
      return;
    }
    if (c == '$' && i_ + 1 < s_.size()) {
      const char next = s_[i_ + 1];
      if (next == '\'' && !inDouble) {
        i_ += 2;
        f.traits.quoted = true;
        ansiC(f);
        return;
      }
      if (next == '"' && !inDouble) {
        i_ += 2;
        f.haveWord = true;
        f.traits.quoted = true;
        doubleQuoted(f, depth);
        return;
      }
      if (next == '(') {
        markExpansion(f, inDouble);
        if (i_ + 2 < s_.size() && s_[i_ + 2] == '(' && arithmeticEnd(i_ + 1) != npos) {
          arithmetic(f, depth);
          return;
        }
        text_ += "$(";
        i_ += 2;
        substitution(f, ')', depth);
        return;
      }
      if (next == '{') {
        markExpansion(f, inDouble);
        parameter(f, depth);
        return;
      }
      if (next == '[') {
        // $[expression], the old arithmetic: up to its "]", where "<<" is a shift
        markExpansion(f, inDouble);
        emit(f, '$');
        ++i_;
        int level = 0;
        do {
          level += s_[i_] == '[' ? 1 : (s_[i_] == ']' ? -1 : 0);
          emit(f, s_[i_]);
          ++i_;
        } while (i_ < s_.size() && level > 0 && s_[i_] != '\n');
        return;
      }
      if (isNameChar(next) || next == '@' || next == '*' || next == '#' || next == '?' ||
          next == '-' || next == '$' || next == '!') {
        markExpansion(f, inDouble);
      }
    }
    // A run of characters that mean nothing special goes in whole.
    std::size_t end = i_ + 1;
    while (end < s_.size() && !kSpecialTable[static_cast<unsigned char>(s_[end])]) ++end;
    const auto run = s_.substr(i_, end - i_);
    if (!inDouble && quoteNesting_ == 0 && isPattern(run)) f.traits.glob = true;
    f.word += run;
    text_ += run;
    f.haveWord = true;
    i_ = end;
  }

  // Pathname patterns and brace expansions.
  static bool isPattern(std::string_view run) {
    bool bracket = false;
    bool comma = false;
    for (std::size_t k = 0; k < run.size(); ++k) {
      const char c = run[k];
      if (c == '*' || c == '?' || (c == ']' && bracket)) return true;
      bracket = bracket || c == '[';
      comma = comma || c == ',' || (c == '.' && k + 1 < run.size() && run[k + 1] == '.');
    }
    return comma && run.starts_with('{');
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
    committed_ = {out_.commands.size(), out_.functions.size(), out_.loops.size(),
                  out_.starts.size(), text_.size()};
  }

  void fail() { failed_ = true; }

  struct Nested {
    explicit Nested(int& level) : level_(level) { ++level_; }
    ~Nested() { --level_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    int& level_;
  };

  struct Committed {
    std::size_t commands = 0;
    std::size_t functions = 0;
    std::size_t loops = 0;
    std::size_t starts = 0;
    std::size_t text = 0;
  };

  std::string_view s_;
  Reading& out_;
  std::size_t& pipelines_;
  bool top_ = false;
  std::size_t i_ = 0;
  std::string text_;
  Committed committed_;
  bool failed_ = false;
  int quoteNesting_ = 0;
  std::vector<Open> open_;
  std::vector<PendingDocument> documents_;
  std::vector<std::size_t> closing_;  // for each "(", where its ")" is (arithmeticEnd)
  std::vector<std::size_t> plain_;    // quotes and line breaks before each position
  std::string pendingFunction_;       // defined; its body is the next group
  bool functionKeyword_ = false;      // the next word names a function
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
constexpr std::array<std::string_view, 10> kSystemdRunLongs = {
    "--unit",    "--property", "--setenv", "--description",       "--slice",
    "--machine", "--host",     "--uid",    "--working-directory", "--gid"};

constexpr std::array<Wrapper, 21> kWrappers = {{
    {"sudo", "CDgRrTtUu", "HhPpAa", kSudoLongs, 0},
    {"doas", "aCu", "", {}, 0},
    {"env", "uCSPcsp", "", kEnvLongs, 0},
    {"command", "", "", {}, 0},
    {"builtin", "", "", {}, 0},
    {"exec", "a", "", {}, 0},
    {"nice", "n", "", kNiceLongs, 0},
    {"nohup", "", "", {}, 0},
    {"timeout", "sk", "", kTimeoutLongs, 1},
    {"time", "fo", "", kTimeLongs, 0},
    {"xargs", "adnsa", "EeIiLlPp", kXargsLongs, 0},
    {"busybox", "", "", {}, 0},
    {"stdbuf", "ioe", "", kStdbufLongs, 0},
    {"setsid", "", "", {}, 0},
    {"ionice", "cnp", "", {}, 0},
    {"chrt", "", "", {}, 1},
    {"taskset", "", "", {}, 1},
    {"unbuffer", "", "", {}, 0},
    {"chroot", "", "", {}, 1},
    {"systemd-run", "pEMHu", "", kSystemdRunLongs, 0},
    {"runuser", "ugGw", "", {}, 0},
}};

const Wrapper* wrapperNamed(std::string_view name) {
  if (name.empty() ||
      std::string_view("sdecbntxiur").find(name.front()) == std::string_view::npos) {
    return nullptr;
  }
  for (const auto& w : kWrappers) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

class Resolver {
 public:
  Resolver(const Command& command, std::vector<Invocation>& out)
      : command_(command), words_(command.words), out_(out), end_(command.words.size()) {
    out_.clear();
  }

  void run() {
    const auto& first = words_.empty() ? std::string() : words_.front();
    if (!words_.empty() && !isAssignment(first) && !wrapperNamed(programName(first)) &&
        !isReserved(first)) {
      out_.push_back({0, {}, end_, false});  // the common case: the first word is the program
    } else {
      walk(0, {}, false);
    }
    // find runs the command after -exec, -execdir, -ok and -okdir (and, for all a reading can
    // tell, after an option the shell has yet to expand).
    const std::size_t found = out_.size();
    for (std::size_t k = 0; k < found && out_.size() < kMaxInvocations; ++k) {
      const Invocation find = out_[k];
      if (find.program >= find.end || programName(words_[find.program]) != "find") continue;
      for (std::size_t j = find.program + 1; j < find.end; ++j) {
        if (!runsCommand(j)) continue;
        std::size_t stop = j + 1;
        while (stop < find.end && words_[stop] != ";" &&
               !(words_[stop] == "+" && words_[stop - 1] == "{}")) {
          ++stop;
        }
        if (j + 1 < stop) {
          end_ = stop;
          walk(j + 1, {}, false);
          end_ = words_.size();
        }
        j = stop;
      }
    }
  }

 private:
  bool runsCommand(std::size_t j) const {
    const std::string_view w = words_[j];
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") return true;
    return w.size() > 1 && w.front() == '-' && !command_.traits(j).literal();
  }

  void found(std::size_t program, std::vector<std::size_t> assignments, bool stdinArguments) {
    Invocation inv{program, std::move(assignments), end_, stdinArguments};
    if (out_.size() < kMaxInvocations && std::find(out_.begin(), out_.end(), inv) == out_.end()) {
      out_.push_back(std::move(inv));
    }
  }

  void walk(std::size_t i, std::vector<std::size_t> assignments, bool stdinArguments) {
    const std::size_t n = end_;
    while (out_.size() < kMaxInvocations) {
      while (i < n && isAssignment(words_[i])) assignments.push_back(i++);
      if (i >= n) return found(n, std::move(assignments), stdinArguments);
      const std::string_view word = words_[i];
      if (isReserved(word)) {
        ++i;
        continue;
      }
      const Wrapper* wrapper = wrapperNamed(programName(word));
      if (!wrapper) return found(i, std::move(assignments), stdinArguments);
      options(*wrapper, i + 1, assignments, stdinArguments || wrapper->name == "xargs");
      return;
    }
  }

  // Skips the wrapper's options from `j`, then walks on from its command.
  void options(const Wrapper& w, std::size_t j, const std::vector<std::size_t>& assignments,
               bool stdinArguments) {
    const std::size_t n = end_;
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
            branch(w, after, assignments, operands, stdinArguments);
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
    walk(j, assignments, stdinArguments);
  }

  void branch(const Wrapper& w, std::size_t j, const std::vector<std::size_t>& assignments,
              int operands, bool stdinArguments) {
    if (out_.size() >= kMaxInvocations || ++branches_ > kMaxInvocations) return;
    Wrapper rest = w;
    rest.operands = operands;
    options(rest, j, assignments, stdinArguments);
  }

  const Command& command_;
  const std::vector<std::string>& words_;
  std::vector<Invocation>& out_;
  std::size_t end_;
  std::size_t branches_ = 0;
};

// ---- Texts that are run as commands ----

std::string joinedFrom(const std::vector<std::string>& words, std::size_t from, std::size_t end) {
  std::string out;
  for (std::size_t k = from; k < end; ++k) {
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

// Programs that run a string they are given as shell code: -c (su, runuser, script, flock),
// all their arguments (eval, watch), or a shell's own -c.
bool runsText(std::string_view name) {
  if (name.size() < 2) return false;
  switch (name.back()) {  // most names end otherwise
    case 'l':
    case 'u':
    case 'v':
    case 'r':
    case 't':
    case 'k':
    case 'h':
      break;
    default:
      return false;
  }
  return name == "eval" || name == "su" || name == "env" || name == "runuser" || name == "script" ||
         name == "flock" || name == "watch" || (name.ends_with("sh") && isShell(name));
}

std::string render(std::string_view word, const WordTraits& traits);

void payloadsOf(const Command& command, std::vector<std::string>& payloads) {
  const auto& words = command.words;
  // Most commands name none of the programs that run strings, nor hide their program.
  bool any = false;
  for (std::size_t k = 0; k < words.size() && !any; ++k) {
    any = runsText(programName(words[k])) || !command.traits(k).literal();
  }
  if (!any) return;
  for (const auto& inv : invocations(command)) {
    if (inv.program >= inv.end) continue;
    const std::string_view name = programName(words[inv.program]);
    if (name == "eval" || name == "watch") {
      std::size_t from = inv.program + 1;
      // watch's options; -n takes a value
      while (name == "watch" && from < inv.end && words[from].starts_with('-')) {
        from += (words[from] == "-n" || words[from] == "--interval") ? 2 : 1;
      }
      payloads.push_back(joinedFrom(words, std::min(from, inv.end), inv.end));
    } else if (isShell(name) || !command.traits(inv.program).literal()) {
      // A program named by an expansion may be a shell, for all a reading can tell.
      if (const auto code = shellCode(command, inv); code.command != npos) {
        // sh -c CODE NAME ARGS...: CODE sees ARGS as $1 ... (and NAME as $0, which stays
        // an expansion)
        std::string text;
        if (code.command + 2 < inv.end) {
          text = "set --";
          for (std::size_t k = code.command + 2; k < inv.end; ++k) {
            text += ' ';
            text += render(words[k], command.traits(k));
          }
          text += '\n';
        }
        text += words[code.command];
        payloads.push_back(std::move(text));
      }
    } else if (name == "su" || name == "runuser" || name == "script" || name == "flock") {
      for (std::size_t k = inv.program + 1; k < inv.end; ++k) {
        const std::string_view a = words[k];
        if ((a == "-c" || a == "--command" || a == "--session-command") && k + 1 < inv.end) {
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
        if (m + 1 < words.size()) payloads.push_back(joinedFrom(words, m + 1, words.size()));
        break;
      }
      if (startsWithIgnoringCase(a, "-s") && a.size() > 2) {
        payloads.push_back(std::string(a.substr(2)) + " " + joinedFrom(words, m + 1, words.size()));
        break;
      }
      if (a.starts_with("--split-string=")) {
        payloads.push_back(std::string(a.substr(15)) + " " +
                           joinedFrom(words, m + 1, words.size()));
        break;
      }
      if (!a.starts_with('-') && !isAssignment(a)) break;  // env's command
    }
  }
}

// A word written back as shell text that reads as the same word again, keeping what still
// expands in it.
std::string render(std::string_view word, const WordTraits& traits) {
  std::string out;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (isNameChar(c) || u >= 0x80 || std::string_view("./~=+-,:@%^").find(c) != npos) {
      out += c;
    } else if (traits.glob && std::string_view("*?[]{}").find(c) != npos) {
      out += c;
    } else if (traits.expands && std::string_view("${}()").find(c) != npos) {
      out += c;
    } else if (c == '\n') {
      out += "$'\\n'";
    } else {
      out += '\\';
      out += c;
    }
  }
  return out.empty() ? std::string("''") : out;
}

WordTraits traitsAt(const Command& command, std::size_t k) { return command.traits(k); }

// Arguments of a call: rendered words, and their text joined for "$*".
struct Arguments {
  std::vector<std::string> rendered;
  std::vector<std::string> plain;
};

Arguments argumentsOf(const Command& call, std::size_t from, std::size_t end) {
  Arguments out;
  for (std::size_t k = from; k < end; ++k) {
    out.rendered.push_back(render(call.words[k], traitsAt(call, k)));
    out.plain.push_back(call.words[k]);
  }
  return out;
}

// `word` of a function body with the call's positional parameters put in.
void putArguments(std::string_view word, const WordTraits& traits, const Arguments& args,
                  std::string& line) {
  const auto add = [&](std::string_view piece) {
    if (!line.empty() && line.back() != '\n') line += ' ';
    line += piece;
  };
  if (word == "$@" || word == "$*" || word == "${@}" || word == "${*}") {
    for (const auto& arg : args.rendered) add(arg);
    return;
  }
  if (!traits.expands) return add(render(word, traits));
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '$' && i + 1 < word.size()) {
      std::size_t j = i + 1;
      const bool brace = word[j] == '{';
      if (brace) ++j;
      if (j < word.size() && (isDigit(word[j]) || word[j] == '@' || word[j] == '*') &&
          (!brace || (j + 1 < word.size() && word[j + 1] == '}'))) {
        if (word[j] == '@' || word[j] == '*') {
          for (std::size_t a = 0; a < args.plain.size(); ++a) out += (a ? " " : "") + args.plain[a];
        } else if (const auto n = static_cast<std::size_t>(word[j] - '0');
                   n >= 1 && n <= args.plain.size()) {
          out += args.plain[n - 1];
        }
        i = j + (brace ? 2 : 1);
        changed = true;
        continue;
      }
    }
    out += word[i++];
  }
  WordTraits rest = traits;
  rest.expands = changed ? out.find('$') != npos : traits.expands;
  add(render(out, rest));
}

// The commands of a function body as text, called with `args`.
std::string bodyText(const Reading& reading, const Function& function, const Arguments& args,
                     std::size_t limit) {
  std::string text;
  for (std::size_t k = function.first; k < function.last && k < reading.commands.size(); ++k) {
    const Command& c = reading.commands[k];
    std::size_t from = 0;
    while (from < c.words.size() && isReserved(c.words[from]) && !traitsAt(c, from).quoted) {
      ++from;
    }
    if (from == c.words.size() && c.redirects.empty()) continue;
    std::string line;
    for (std::size_t w = from; w < c.words.size(); ++w) {
      putArguments(c.words[w], traitsAt(c, w), args, line);
    }
    for (const auto& r : c.redirects) {
      const bool document = r.op == "<<" || r.op == "<<-";
      line += ' ';
      line += document ? "<<<" : r.op;
      line += render(document ? r.body : r.target, WordTraits{});
    }
    text += line;
    text += '\n';
    if (text.size() > limit) return text;
  }
  return text;
}

// What echo or printf with words the reading can see prints.
std::optional<std::string> printed(const Command& c, const Invocation& inv) {
  for (std::size_t k = inv.program + 1; k < inv.end; ++k) {
    if (!traitsAt(c, k).literal()) return std::nullopt;
  }
  const std::string_view program = programName(c.words[inv.program]);
  std::size_t k = inv.program + 1;
  bool escapes = program == "printf";
  if (program == "echo") {
    for (; k < inv.end && c.words[k].size() > 1 && c.words[k].front() == '-' &&
           c.words[k].find_first_not_of("neE", 1) == npos;
         ++k) {
      escapes = escapes || c.words[k].find('e') != npos;
    }
  } else if (program == "printf") {
    if (k < inv.end && c.words[k] == "--") ++k;
  } else {
    return std::nullopt;
  }
  std::string joined = joinedFrom(c.words, k, inv.end);
  if (!escapes) return joined;
  // Backslash escapes as printf and echo -e read them; conversions are left as they are.
  std::string out;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != '\\' || i + 1 >= joined.size()) {
      out += joined[i];
      continue;
    }
    const char e = joined[++i];
    if (e >= '0' && e <= '7') {
      std::uint32_t value = 0;
      std::size_t n = 0;
      const std::size_t most = e == '0' ? 4 : 3;
      while (n < most && i + n < joined.size() && joined[i + n] >= '0' && joined[i + n] <= '7') {
        value = value * 8 + static_cast<std::uint32_t>(joined[i + n] - '0');
        ++n;
      }
      i += n - 1;
      appendUtf8(out, value & 0xFF);
    } else if (e == 'x') {
      std::uint32_t value = 0;
      std::size_t n = 0;
      while (n < 2 && i + 1 + n < joined.size() && hexValue(joined[i + 1 + n]) >= 0) {
        value = value * 16 + static_cast<std::uint32_t>(hexValue(joined[i + 1 + n]));
        ++n;
      }
      i += n;
      appendUtf8(out, value);
    } else {
      static constexpr std::string_view from = "ntrabfv\\", to = "\n\t\r\a\b\f\v\\";
      const auto at = from.find(e);
      if (at != npos) {
        out += to[at];
      } else {
        out += '\\';
        out += e;
      }
    }
  }
  return out;
}

bool isStdinPath(std::string_view word) {
  return word == "-" || word == "/dev/stdin" || word == "/dev/fd/0" || word == "/proc/self/fd/0";
}

// Shell code a shell reads on its standard input: a here-document, a here-string, or what
// echo or printf print into its pipe.
void fedToShells(const Reading& out, std::size_t first, std::size_t last,
                 std::vector<std::string>& texts) {
  std::vector<Invocation> invs;
  for (std::size_t k = first; k < last; ++k) {
    const Command& c = out.commands[k];
    invocations(c, invs);
    for (const auto& inv : invs) {
      if (inv.program >= inv.end) continue;
      const std::string_view name = programName(c.words[inv.program]);
      if (name == "source" || name == ".") {
        if (inv.program + 1 >= inv.end || !isStdinPath(c.words[inv.program + 1])) continue;
      } else if (name == "at" || name == "batch") {
        if (std::any_of(c.words.begin() + static_cast<std::ptrdiff_t>(inv.program), c.words.end(),
                        [](const std::string& w) { return w == "-f"; })) {
          continue;
        }
      } else if (!isShell(name)) {
        continue;
      } else if (const ShellCode code = shellCode(c, inv);
                 code.command != npos ||
                 (code.script != npos && !isStdinPath(c.words[code.script]))) {
        continue;
      }
      for (const auto& r : c.redirects) {
        if (r.op == "<<" || r.op == "<<-") texts.push_back(r.body);
        if (r.op == "<<<") texts.push_back(r.target);
      }
      if (!c.piped) continue;
      for (std::size_t j = k; j-- > first;) {
        const Command& before = out.commands[j];
        if (before.pipeline != c.pipeline) continue;
        std::vector<Invocation> printers;
        invocations(before, printers);
        for (const auto& p : printers) {
          if (p.program >= p.end) continue;
          if (auto text = printed(before, p)) texts.push_back(std::move(*text));
        }
        break;
      }
    }
  }
}

// Aliases and functions defined in the reading so far, read through where they are called.
// Names with the values they were given, in order (at most kMaxValues).
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

void assign(Values& values, std::string_view name, std::string_view value) {
  auto it = values.find(name);
  if (it == values.end()) it = values.emplace(std::string(name), std::vector<std::string>{}).first;
  auto& list = it->second;
  if (list.size() < kMaxValues && std::find(list.begin(), list.end(), value) == list.end()) {
    list.emplace_back(value);
  }
}

using Aliases = Values;

// Aliases defined by `alias NAME=VALUE` in commands [first, last).
void learnAliases(const Reading& out, std::size_t first, std::size_t last, Aliases& aliases) {
  std::vector<Invocation> invs;
  for (std::size_t k = first; k < last; ++k) {
    const Command& c = out.commands[k];
    if (std::none_of(c.words.begin(), c.words.end(),
                     [](const std::string& w) { return programName(w) == "alias"; })) {
      continue;
    }
    invocations(c, invs);
    for (const auto& inv : invs) {
      if (inv.program >= inv.end || programName(c.words[inv.program]) != "alias") continue;
      for (std::size_t a = inv.program + 1; a < inv.end; ++a) {
        const auto eq = c.words[a].find('=');
        if (eq != npos && eq > 0) {
          assign(aliases, std::string_view(c.words[a]).substr(0, eq),
                 std::string_view(c.words[a]).substr(eq + 1));
        }
      }
    }
  }
}

// Aliases and functions defined in the reading so far, read through where commands
// [first, last) call them: the alias's text or the function's body, with the call's
// arguments. Texts past `limit` bytes, or more than can be read, make `truncated`.
void calls(const Reading& out, std::size_t first, std::size_t last, const Aliases& aliases,
           std::size_t limit, std::vector<std::string>& texts, bool& truncated) {
  std::vector<std::pair<std::string_view, std::size_t>> functions;  // name, index; sorted
  functions.reserve(out.functions.size());
  for (std::size_t f = 0; f < out.functions.size(); ++f) {
    functions.emplace_back(out.functions[f].name, f);
  }
  std::sort(functions.begin(), functions.end());
  std::vector<Invocation> invs;
  std::size_t used = 0;
  for (std::size_t k = first; k < last; ++k) {
    const Command& c = out.commands[k];
    invocations(c, invs);
    for (const auto& inv : invs) {
      if (inv.program >= inv.end) continue;
      const std::string_view name = programName(c.words[inv.program]);
      const auto alias = aliases.find(name);
      const auto [from, to] = std::equal_range(
          functions.begin(), functions.end(), std::pair<std::string_view, std::size_t>(name, 0),
          [](const auto& a, const auto& b) { return a.first < b.first; });
      if (alias == aliases.end() && from == to) continue;
      const Arguments args = argumentsOf(c, inv.program + 1, inv.end);
      if (alias != aliases.end()) {
        for (const auto& value : alias->second) {
          std::string text = value;
          for (const auto& arg : args.rendered) text += " " + arg;
          used += text.size();
          texts.push_back(std::move(text));
        }
      }
      for (auto f = from; f != to && used <= limit && texts.size() <= kMaxPayloads; ++f) {
        std::string text =
            bodyText(out, out.functions[f->second], args, limit - std::min(limit, used));
        used += text.size();
        if (!text.empty()) texts.push_back(std::move(text));
      }
      if (used > limit || texts.size() > kMaxPayloads) {
        truncated = true;
        return;
      }
    }
  }
}

// ---- Variables the line assigns a literal ----

// NAME=value words whose value holds no substitution, from assignments (also those made for
// one program only, or behind a wrapper: taken all the same, which is only stricter), export
// and the like, and for loops' word lists, in commands [first, last).
void learnVariables(const Reading& out, std::size_t first, std::size_t last, Values& vars) {
  std::vector<Invocation> invs;
  const auto take = [&](const Command& c, std::size_t k) {
    const std::string_view w = c.words[k];
    const WordTraits t = traitsAt(c, k);
    if (!isAssignment(w) || t.glob) return;
    const auto eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    const std::string_view value = w.substr(eq + 1);
    if (value.find("$()") != npos || value.starts_with('(')) return;
    assign(vars, name, value);
  };
  for (std::size_t k = first; k < last; ++k) {
    const Command& c = out.commands[k];
    const auto& words = c.words;
    if (words.empty()) continue;
    const std::string_view head = programName(words.front());
    invocations(c, invs);
    for (const auto& inv : invs) {
      for (const auto w : inv.assignments) take(c, w);
    }
    if (head == "export" || head == "declare" || head == "typeset" || head == "local" ||
        head == "readonly") {
      for (std::size_t w = 1; w < words.size(); ++w) take(c, w);
    } else if (head == "set" && words.size() > 1 && words[1] == "--") {
      // Positional parameters: $1 ... and $@.
      for (std::size_t w = 2; w < words.size() && w < 11; ++w) {
        assign(vars, std::to_string(w - 1), words[w]);
      }
      std::string all;
      for (std::size_t w = 2; w < words.size(); ++w) all += (w > 2 ? " " : "") + words[w];
      assign(vars, "@", all);
    } else if (words.front() == "for" && words.size() > 3 && words[2] == "in" &&
               isAssignment(words[1] + "=")) {
      for (std::size_t w = 3; w < words.size(); ++w) {
        if (traitsAt(c, w).literal()) assign(vars, words[1], words[w]);
      }
    }
  }
}

// `value` put where "$NAME" stood, so that the shell reads it as the expansion would be.
void putValue(std::string& out, std::string_view value, bool inDouble, std::string_view ifs) {
  for (const char c : value) {
    if (inDouble) {
      if (c == '"' || c == '\\' || c == '`') out += '\\';
      out += c;
      continue;
    }
    if (ifs.find(c) != npos) {
      out += ' ';  // split where the shell splits
      continue;
    }
    if (isNameChar(c) || static_cast<unsigned char>(c) >= 0x80 ||
        std::string_view(" \t./~=+-,:@%^*?[]${}").find(c) != npos) {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
}

// The text with the known variables (and $IFS as a blank) put in, taking value `pick` of
// each (or its last); "$(echo WORDS)" becomes WORDS. Empty when it would pass `limit`.
std::string substitute(std::string_view text, const Values& vars, std::size_t pick,
                       std::size_t limit) {
  const auto valueOf = [&](std::string_view name) -> std::optional<std::string_view> {
    if (const auto it = vars.find(name); it != vars.end()) {
      return it->second[std::min(pick, it->second.size() - 1)];
    }
    if (name == "ifs" || name == "IFS") return std::string_view(" ");
    return std::nullopt;
  };
  const auto ifsValue = vars.find("ifs");
  const std::string_view ifs = ifsValue == vars.end() ? std::string_view(" \t\n")
                                                      : std::string_view(ifsValue->second.front());
  std::string out;
  out.reserve(text.size());
  enum class Quote { none, single, dbl } quote = Quote::none;
  const std::size_t n = text.size();
  // A substitution `$(echo WORDS)` or `echo WORDS` in backquotes, opened at `at`, its words
  // from `from`, closed within 256 bytes and holding none of `special`: the words are added
  // and the index after it returned.
  const auto echoed = [&](std::size_t at, std::size_t from, char closer,
                          std::string_view special) -> std::size_t {
    const std::size_t close = text.substr(0, std::min(n, at + 256)).find(closer, from);
    if (close == npos) return npos;
    std::string_view inner = text.substr(from, close - from);
    while (!inner.empty() && isBlank(inner.front())) inner.remove_prefix(1);
    if (!inner.starts_with("echo ") || inner.find_first_of(special) != npos) return npos;
    out += inner.substr(5);
    return close + 1;
  };
  for (std::size_t i = 0; i < n;) {
    if (out.size() > limit) return {};
    const char c = text[i];
    if (quote == Quote::single) {
      out += c;
      if (c == '\'') quote = Quote::none;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '\'' && quote == Quote::none) {
      quote = Quote::single;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      quote = quote == Quote::dbl ? Quote::none : Quote::dbl;
      out += c;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < n && text[i + 1] == '\'' && quote == Quote::none) {
      // $'...' is quoted, with \' inside
      std::size_t j = i + 2;
      while (j < n && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      out += text.substr(i, j - i);
      i = j;
      continue;
    }
    if (c == '$' && i + 1 < n) {
      const bool brace = text[i + 1] == '{';
      const std::size_t from = i + 1 + (brace ? 1 : 0);
      std::size_t k = from;
      if (k < n && (isDigit(text[k]) || text[k] == '@' || text[k] == '*')) {
        ++k;  // a positional parameter: one character
      } else {
        while (k < n && isNameChar(text[k])) ++k;
      }
      std::string_view name = text.substr(from, k - from);
      if (name == "*") name = "@";
      if (!name.empty() && !isDigit(name.front()) && name != "@" && !isNameStart(name.front())) {
        name = {};
      }
      if (!name.empty()) {
        const bool closed = !brace || (k < n && text[k] == '}');
        if (closed) {
          if (const auto value = valueOf(name)) {
            if (name == "@" && quote == Quote::dbl) {
              // "$@": each parameter its own word
              std::string words;
              putValue(words, *value, true, ifs);
              for (const char ch : words)
                out += ch == ' ' ? std::string("\" \"") : std::string(1, ch);
            } else {
              putValue(out, *value, quote == Quote::dbl, ifs);
            }
            i = brace ? k + 1 : k;
            continue;
          }
        } else if (name == "ifs" || name == "IFS") {
          // ${IFS:0:1}, ${IFS%?} ...: still a blank (looked for near by, so that many
          // unclosed ones cost no more than the line)
          const std::size_t close = text.substr(0, std::min(n, k + 64)).find('}', k);
          if (close != npos) {
            out += ' ';
            i = close + 1;
            continue;
          }
        }
      }
      if (quote == Quote::none && text[i + 1] == '(' && i + 2 < n && text[i + 2] != '(') {
        if (const auto after = echoed(i, i + 2, ')', "()`$;|&<>\n"); after != npos) {
          i = after;
          continue;
        }
      }
    }
    if (c == '`' && quote == Quote::none) {
      if (const auto after = echoed(i, i + 1, '`', "()$;|&<>\n\\"); after != npos) {
        i = after;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// What one reading has used up, and what the texts read so far define.
struct Context {
  int payloads = kMaxPayloads;
  std::size_t bytes = 0;
  std::size_t pipelines = 0;
  Aliases aliases;
  Values vars;
};

void readInto(Reading& out, std::string_view text, int depth, Context& budget, bool marks) {
  const std::size_t first = out.commands.size();
  Reader reader(text, out, budget.pipelines, depth == 0);
  reader.run(depth > 0, marks);
  const std::size_t last = out.commands.size();

  // Texts the shell runs as commands, and texts that read the same line through what it
  // defines (these never make the reading incomplete).
  std::vector<std::string> run;
  std::vector<std::string> through;
  for (std::size_t k = first; k < last; ++k) payloadsOf(out.commands[k], run);
  // What the text holds decides which of the passes below can find anything.
  bool shells = false, aliases = false, assignments = false, expands = false, known = false;
  const auto at = [&](std::size_t i, std::string_view word) {
    if (text.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (text[i + k] != word[k]) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case 's':
        // every shell's name holds "sh"; "source" and "set --" feed code and arguments
        shells = shells || at(i, "sh") || at(i, "source");
        assignments = assignments || at(i, "set");
        break;
      case '.':
      case '<':
        shells = true;  // ". /dev/stdin", "at now <<<"
        break;
      case 'b':
        shells = shells || at(i, "batch");
        break;
      case 'a':
        aliases = aliases || at(i, "alias");
        shells = shells || at(i, "at ");  // at reads commands as a shell does
        break;
      case '=':
        assignments = true;
        break;
      case 'f':
        assignments = assignments || at(i, "for");
        break;
      case '$':
      case '`':
        expands = true;
        break;
      case 'i':
      case 'I':
        known = known || at(i, "ifs") || at(i, "IFS");
        break;
      case 'e':
        known = known || at(i, "echo");
        break;
      default:
        break;
    }
  }
  if (shells) fedToShells(out, first, last, run);
  if (aliases) learnAliases(out, first, last, budget.aliases);
  if (!budget.aliases.empty() || !out.functions.empty()) {
    calls(out, first, last, budget.aliases, budget.bytes, through, out.truncated);
  }
  if (assignments) learnVariables(out, first, last, budget.vars);
  const auto& vars = budget.vars;
  if (expands && (known || !vars.empty())) {
    for (std::size_t pick = 0; pick < kMaxValues; ++pick) {
      const std::string resolved = substitute(text, vars, pick, budget.bytes);
      if (resolved.empty() && !text.empty()) {
        out.truncated = true;
        break;
      }
      if (resolved != text) through.push_back(resolved);
      if (std::none_of(vars.begin(), vars.end(),
                       [&](const auto& v) { return v.second.size() > pick + 1; })) {
        break;
      }
    }
  }
  for (auto* texts : {&run, &through}) {
    std::sort(texts->begin(), texts->end());
    texts->erase(std::unique(texts->begin(), texts->end()), texts->end());
  }
  if (run.empty() && through.empty()) return;
  if (depth >= kMaxPayloadDepth) {
    out.truncated = true;
    return;
  }
  for (const auto* texts : {&run, &through}) {
    for (const auto& payload : *texts) {
      if (budget.payloads <= 0 || payload.size() > budget.bytes) {
        out.truncated = true;
        return;
      }
      --budget.payloads;
      budget.bytes -= payload.size();
      readInto(out, payload, depth + 1, budget, marks && texts == &run);
    }
  }
}

}  // namespace

WordTraits Command::traits(std::size_t word) const {
  if (word >= spelling.size()) return {};
  const auto bits = static_cast<unsigned char>(spelling[word]);
  return {(bits & 1u) != 0, (bits & 2u) != 0, (bits & 4u) != 0, (bits & 8u) != 0,
          (bits & 16u) != 0};
}

void Command::add(std::string word, const WordTraits& t) {
  words.push_back(std::move(word));
  spelling.resize(words.size() - 1, '\0');
  spelling.push_back(static_cast<char>((t.quoted ? 1 : 0) | (t.expands ? 2 : 0) |
                                       (t.unquotedExpansion ? 4 : 0) |
                                       (t.leadingExpansion ? 8 : 0) | (t.glob ? 16 : 0)));
}

Reading read(std::string_view text) {
  Reading out;
  Context budget;
  budget.bytes = text.size() * kPayloadBytesPerByte + kPayloadBytesExtra;
  readInto(out, text, 0, budget, true);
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

bool isShell(std::string_view program) {
  return std::find(kShells.begin(), kShells.end(), program) != kShells.end();
}

ShellCode shellCode(const Command& command, const Invocation& invocation) {
  ShellCode out;
  const auto& words = command.words;
  const std::size_t end = std::min(invocation.end, words.size());
  bool withC = false;
  bool fromStdin = false;
  for (std::size_t k = invocation.program + 1; k < end; ++k) {
    const std::string_view a = words[k];
    if (a == "--" || a == "-") {
      if (withC && k + 1 < end) {
        out.command = k + 1;
      } else if (a == "--" && !fromStdin && k + 1 < end) {
        out.script = k + 1;
      }
      return out;
    }
    if (a.starts_with("--")) {
      if (a == "--rcfile" || a == "--init-file") ++k;
      continue;
    }
    if (a.size() > 1 && (a.front() == '-' || a.front() == '+')) {
      for (std::size_t c = 1; c < a.size(); ++c) {
        if (a[c] == 'c') withC = true;
        if (a[c] == 's') fromStdin = true;
        if (a[c] == 'o' || a[c] == 'O') ++k;  // -o option-name
      }
      continue;
    }
    if (withC) {
      out.command = k;
    } else if (!fromStdin) {
      out.script = k;
    }
    return out;
  }
  return out;
}

std::vector<std::string> payloads(const Command& command) {
  std::vector<std::string> out;
  payloadsOf(command, out);
  return out;
}

}  // namespace vesk::ShellWords
