/*
 * Checks how one bridge request is decided, approved and executed, first through callbacks in
 * memory and then through the built vesk-mcp program over a Unix socket. A run request goes
 * through policy lookup, decision, approval if the decision is to ask, and execution; a block, a
 * denial or a decline ends it early with its own text. Recorder logs its callbacks in order for
 * the in-memory tests. Listener logs approvals, executions and host lists behind a socket on its
 * own thread, after comparing the token, and expectSession plays the client's side.
 */
#include "support/SessionSupport.hpp"
#include "support/Support.hpp"
#include <vesk/core/MCPBridgeHandler.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::MCPBridgeHandler {
void PrintTo(const Decided& decided, std::ostream* out) {
  *out << toString(decided.decision) << " " << toString(decided.risk);
}
}  // namespace vesk::MCPBridgeHandler

namespace vesk {
namespace {

using MCPBridge::Host;
using MCPBridge::Method;
using MCPBridge::Outcome;
using MCPBridge::Request;
using MCPBridge::Response;
using MCPBridgeHandler::ExecutionError;
using MCPBridgeHandler::HostPolicy;
using ExecResult = std::expected<std::string, ExecutionError>;

// The text vesk-mcp must give, byte for byte, when a session's token is wrong or missing. The hex
// escapes are the UTF-8 bytes of an em dash; the space after them ends the last escape, which
// would otherwise take in following hex digits.
constexpr std::string_view kAppNotRunning =
    "Pelorand isn't running, so the agent has no gateway to your hosts. Open Pelorand and try "
    "again \xE2\x80\x94 it holds the keys, shows you the commands, and asks before running "
    "anything risky.";

std::string describeResponse(const Response& r) {
  std::ostringstream os;
  os << "{id " << r.id;
  if (r.hosts) os << ", " << r.hosts->size() << " hosts";
  if (r.outcome) os << ", " << MCPBridge::toString(*r.outcome);
  if (r.output) os << ", \"" << *r.output << "\"";
  os << "}";
  return os.str();
}

using test::runAwait;
using test::yieldOnce;

// Operations that record every call and check that no two are ever in flight together.
struct Recorder {
  std::vector<Host> hosts;
  std::optional<HostPolicy> policy;
  bool approveAnswer = false;
  ExecResult executeResult = std::string("output");
  // When set, each callback records its call first and then throws, so the log still shows what
  // was tried.
  bool throwing = false;

  std::vector<std::string> calls;
  int inFlight = 0;
  int maxInFlight = 0;

  // Counts the callback as in flight from here until it lowers inFlight itself; maxInFlight keeps
  // the peak.
  void enter(std::string call) {
    calls.push_back(std::move(call));
    maxInFlight = std::max(maxInFlight, ++inFlight);
  }

  // Wraps the callback-based handler with callbacks that write to this object, which therefore has
  // to outlive the awaitable returned here.
  asio::awaitable<Response> handle(Request request) {
    auto op = MCPBridgeHandler::handle(
        std::move(request),
        [this] {
          enter("listHosts");
          // Lowered before a possible throw, so that a failing callback does not stay counted.
          --inFlight;
          if (throwing) throw std::runtime_error("no store");
          return hosts;
        },
        [this](const std::string& host, const std::string& user) {
          enter("policyFor(" + host + "|" + user + ")");
          --inFlight;
          if (throwing) throw std::runtime_error("no store");
          return policy;
        },
        [this](const Request&, CommandRisk risk) -> asio::awaitable<bool> {
          enter("approve(" + std::string(toString(risk)) + ")");
          // Gives way while still counted as in flight. Without a suspension here an operation
          // started side by side could not overlap this one, and maxInFlight would prove nothing.
          co_await yieldOnce();
          co_await yieldOnce();
          --inFlight;
          if (throwing) throw std::runtime_error("no terminal");
          co_return approveAnswer;
        },
        [this](const Request&) -> asio::awaitable<ExecResult> {
          enter("execute");
          co_await yieldOnce();
          co_await yieldOnce();
          --inFlight;
          if (throwing) throw std::runtime_error("boom");
          co_return executeResult;
        });
    co_return co_await std::move(op);
  }
};

Request runRequest(std::optional<std::string> host, std::optional<std::string> command,
                   std::optional<std::string> user = std::nullopt) {
  // Id 42 is what the run tests expect back. The handler is given no token to compare with; that
  // check belongs to its caller, as in Listener::serve.
  return Request{
      42,           Method::run,        std::move(host), std::move(user), std::move(command),
      std::nullopt, "token-is-not-read"};
}

TEST(MCPBridgeHandler, RunOutcomesTextsAndCalls) {
  const HostPolicy dev{HostTier::dev, {}};
  // The deny rule beats the catch-all allow for a forced push, while other commands match only the
  // allow.
  const HostPolicy db1{HostTier::prod,
                       {{AgentRuleKind::deny, "git push --force*"}, {AgentRuleKind::allow, "*"}}};
  const HostPolicy denyAll{HostTier::dev, {{AgentRuleKind::deny, "*"}}};
  struct Row {
    std::string_view name;
    Request request;
    std::optional<HostPolicy> policy;
    bool approve;
    // What execute would return; "x" stands in rows where it must not show up.
    ExecResult execute;
    Outcome outcome;
    std::string output;
    // The exact callbacks in order; a missing user reaches policyFor as an empty string, as in
    // policyFor(dev|).
    std::vector<std::string> calls;
  };
  const std::string missing = "run requires 'host' and 'command'";
  // The rows follow the steps of a run. A missing host or a missing or empty command ends it
  // before any lookup, but an empty host does not. The floor and deny rules end it after
  // policyFor, and the floor holds even against an allow-everything rule. An unknown host is asked
  // about even for a read-only ls, and a dangerous command is asked about although db1 allows "*".
  // Host and command go into the texts unchanged, spaces and case included, and empty output
  // becomes "(no output)".
  const Row rows[] = {
      {"no host", runRequest(std::nullopt, "ls"), dev, true, "x", Outcome::error, missing, {}},
      {"no command", runRequest("db1", std::nullopt), dev, true, "x", Outcome::error, missing, {}},
      {"empty command", runRequest("db1", ""), dev, true, "x", Outcome::error, missing, {}},
      {"blank command runs",
       runRequest("dev", "   "),
       dev,
       false,
       "",
       Outcome::ran,
       "(no output)",
       {"policyFor(dev|)", "execute"}},
      {"empty host, unknown",
       runRequest("", "ls"),
       std::nullopt,
       false,
       "x",
       Outcome::declined,
       "You declined to run 'ls' on .",
       {"policyFor(|)", "approve(readOnly)"}},
      {"floor",
       runRequest("dev", "rm -rf /"),
       HostPolicy{HostTier::dev, {{AgentRuleKind::allow, "*"}}},
       true,
       "x",
       Outcome::hardBlocked,
       "Blocked: 'rm -rf /' matches the non-overridable safety floor and was not run.",
       {"policyFor(dev|)"}},
      {"floor text keeps the command as received",
       runRequest("dev", "  SUDO  Reboot "),
       dev,
       true,
       "x",
       Outcome::hardBlocked,
       "Blocked: '  SUDO  Reboot ' matches the non-overridable safety floor and was not run.",
       {"policyFor(dev|)"}},
      {"deny rule",
       runRequest("db1", "ls"),
       denyAll,
       true,
       "x",
       Outcome::denied,
       "Denied by a rule on db1. The command was not run.",
       {"policyFor(db1|)"}},
      {"deny rule with user",
       runRequest(" db1 ", "git push --force origin", "ops"),
       db1,
       true,
       "x",
       Outcome::denied,
       "Denied by a rule on  db1 . The command was not run.",
       {"policyFor( db1 |ops)"}},
      {"declined",
       runRequest("db1", "git push"),
       std::nullopt,
       false,
       "x",
       Outcome::declined,
       "You declined to run 'git push' on db1.",
       {"policyFor(db1|)", "approve(mutating)"}},
      {"approved",
       runRequest("db1", "git push", "ops"),
       std::nullopt,
       true,
       "pushed\n",
       Outcome::ran,
       "pushed\n",
       {"policyFor(db1|ops)", "approve(mutating)", "execute"}},
      {"allow rule cannot lift dangerous",
       runRequest("db1", "rm -rf build"),
       db1,
       true,
       "",
       Outcome::ran,
       "(no output)",
       {"policyFor(db1|)", "approve(dangerous)", "execute"}},
      {"allowed, output byte for byte",
       runRequest("dev", "cat x"),
       dev,
       false,
       std::string("a\r\nb\0c \xFF", 9),
       Outcome::ran,
       std::string("a\r\nb\0c \xFF", 9),
       {"policyFor(dev|)", "execute"}},
      {"execution failed",
       runRequest("dev", "make"),
       dev,
       false,
       std::unexpected(ExecutionError{"host unreachable"}),
       Outcome::error,
       "Execution failed: host unreachable",
       {"policyFor(dev|)", "execute"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    recorder.policy = row.policy;
    recorder.approveAnswer = row.approve;
    recorder.executeResult = row.execute;
    const Response response = runAwait(recorder.handle(row.request));
    EXPECT_EQ(response, (Response{42, std::nullopt, row.outcome, row.output}))
        << describeResponse(response);
    EXPECT_EQ(recorder.calls, row.calls);
    EXPECT_LE(recorder.maxInFlight, 1);
  }
}

TEST(MCPBridgeHandler, ListHostsConsultsOnlyTheHostList) {
  const std::vector<Host> saved = {{"web", "web.example", "deploy", 22, HostTier::staging},
                                   {"db1", "10.0.0.5", "ops", 2222, HostTier::prod}};
  for (const auto& hosts : {saved, std::vector<Host>{}}) {
    Recorder recorder;
    recorder.hosts = hosts;
    // Run fields on a listHosts request are ignored.
    Request request{7, Method::listHosts, "db1", "ops", "rm -rf /", 12, std::nullopt};
    const Response response = runAwait(recorder.handle(request));
    EXPECT_EQ(response, (Response{7, hosts, std::nullopt, std::nullopt}));
    ASSERT_TRUE(response.hosts.has_value());  // an empty list is sent, not left out
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"listHosts"});
  }
}

TEST(MCPBridgeHandler, ADeclineWithItsOwnTextSaysWhy) {
  std::vector<std::string> calls;
  // Runs the same request on an unknown host, which leads to the approval callback, and answers
  // with the given approval.
  const auto ask = [&](MCPBridgeHandler::Approval approval) {
    auto op = MCPBridgeHandler::handleWithReasons(
        runRequest("db1", "touch x"), {},
        [](const std::string&, const std::string&) { return std::optional<HostPolicy>(); },
        [=](const Request&, CommandRisk) -> asio::awaitable<MCPBridgeHandler::Approval> {
          co_return approval;
        },
        [&](const Request&, const MCPBridgeHandler::Decided&) -> asio::awaitable<ExecResult> {
          calls.push_back("execute");
          co_return std::string("done");
        });
    return runAwait(std::move(op)).response;
  };
  // A reason given with the refusal replaces the standard sentence; without one the standard
  // sentence is used.
  EXPECT_EQ(ask({false, "No answer came in time."}),
            (Response{42, std::nullopt, Outcome::declined, "No answer came in time."}));
  EXPECT_EQ(ask({false, std::nullopt}), (Response{42, std::nullopt, Outcome::declined,
                                                  "You declined to run 'touch x' on db1."}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ask({true, std::nullopt}), (Response{42, std::nullopt, Outcome::ran, "done"}));
}

// The application records the decision the answer rests on; execute is told it before it
// runs anything, and nothing decides a second time.
TEST(MCPBridgeHandler, TheAnswerSaysWhatWasDecided) {
  using MCPBridgeHandler::Decided;
  const HostPolicy dev{HostTier::dev, {{AgentRuleKind::deny, "git push*"}}};
  struct Row {
    Request request;
    std::optional<HostPolicy> policy;
    Outcome outcome;
    std::optional<Decided> decided;
  };
  // The policy decides how a risk is handled: on the dev host a mutating touch is allowed without
  // asking, while with no policy even a read-only uptime is asked about. The approval callback
  // says yes each time, so the ask rows end as ran, yet the recorded decision stays ask. Denied
  // and blocked commands still carry their risk. The empty command and listHosts have no decision.
  const Row rows[] = {
      {runRequest("d", "ls -la"), dev, Outcome::ran,
       Decided{AgentDecision::allow(), CommandRisk::readOnly}},
      {runRequest("d", "touch x"), dev, Outcome::ran,
       Decided{AgentDecision::allow(), CommandRisk::mutating}},
      {runRequest("d", "git push origin"), dev, Outcome::denied,
       Decided{AgentDecision::deny(), CommandRisk::mutating}},
      {runRequest("d", "rm -rf /"), dev, Outcome::hardBlocked,
       Decided{AgentDecision::hardBlocked(), CommandRisk::dangerous}},
      {runRequest("p", "uptime"), std::nullopt, Outcome::ran,
       Decided{AgentDecision::ask(CommandRisk::readOnly), CommandRisk::readOnly}},
      {runRequest("p", "rm -r build"), std::nullopt, Outcome::ran,
       Decided{AgentDecision::ask(CommandRisk::dangerous), CommandRisk::dangerous}},
      {runRequest("p", ""), std::nullopt, Outcome::error, std::nullopt},
      {Request{5, Method::listHosts}, std::nullopt, Outcome::ran, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.command.value_or("(listHosts)"));
    std::optional<Decided> told;
    auto op = MCPBridgeHandler::handleWithReasons(
        row.request, [] { return std::vector<Host>{}; },
        [&](const std::string&, const std::string&) { return row.policy; },
        [](const Request&, CommandRisk) -> asio::awaitable<MCPBridgeHandler::Approval> {
          co_return MCPBridgeHandler::Approval{true, std::nullopt};
        },
        [&](const Request&, const Decided& decided) -> asio::awaitable<ExecResult> {
          told = decided;
          co_return std::string("ok");
        });
    const auto handled = runAwait(std::move(op));
    EXPECT_EQ(handled.decided, row.decided);
    if (row.request.method == Method::run) {
      EXPECT_EQ(handled.response.outcome, row.outcome);
    }
    // execute is told the decision only when the command runs; in the denied, blocked and
    // undecided rows told stays empty.
    EXPECT_EQ(told, row.outcome == Outcome::ran && row.decided ? row.decided : std::nullopt);
  }
}

TEST(MCPBridgeHandler, ThrowingOperationsAreContained) {
  Recorder recorder;
  recorder.throwing = true;
  // A failing host list becomes an empty list, not an error.
  EXPECT_EQ(runAwait(recorder.handle(Request{1, Method::listHosts})),
            (Response{1, std::vector<Host>{}, std::nullopt, std::nullopt}));
  // policyFor throws: an unknown production host; approve throws: declined.
  EXPECT_EQ(runAwait(recorder.handle(runRequest("h", "ls"))),
            (Response{42, std::nullopt, Outcome::declined, "You declined to run 'ls' on h."}));
  // One recorder serves both requests, so the log runs on; no execute follows the failed approval.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"listHosts", "policyFor(h|)", "approve(readOnly)"}));

  Recorder executing;
  executing.throwing = true;
  // Only execute fails here: a dev host without rules allows ls, so the empty approval callback is
  // not needed.
  const auto execOnly = [&](Request request) -> asio::awaitable<Response> {
    auto op = MCPBridgeHandler::handle(
        std::move(request), {},
        [](const std::string&, const std::string&) {
          return std::optional<HostPolicy>(HostPolicy{HostTier::dev, {}});
        },
        {},
        [](const Request&) -> asio::awaitable<ExecResult> {
          throw std::runtime_error("boom");
          // Never reached, but it makes this lambda a coroutine, so the throw happens when the
          // result is awaited and not when the lambda is called.
          co_return std::string();
        });
    co_return co_await std::move(op);
  };
  EXPECT_EQ(runAwait(execOnly(runRequest("h", "ls"))),
            (Response{42, std::nullopt, Outcome::error, "Execution failed: boom"}));
  // Missing operations count as failing ones.
  EXPECT_EQ(runAwait(MCPBridgeHandler::handle(runRequest("h", "ls"), {}, {}, {}, {})),
            (Response{42, std::nullopt, Outcome::declined, "You declined to run 'ls' on h."}));
}

// ---- End to end: the built vesk-mcp against an Asio listener that uses the handler ----

// Listens at `path` on a thread of its own. Refuses (closes without an answer) any request
// that cannot be decoded or whose token differs from `token`; otherwise answers by `handle`
// with the operations below. Records what reached the operations.
class Listener {
 public:
  // The acceptor binds and listens while it is constructed, so a client may connect right after
  // the constructor; binding throws if the path already exists. accept is spawned before the
  // thread starts, because io_.run() returns at once when there is no work.
  Listener(const std::string& path, std::string token)
      : token_(std::move(token)), acceptor_(io_, asio::local::stream_protocol::endpoint(path)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops the loop even while accept is waiting, then joins: a std::thread destroyed while
  // joinable ends the program. No coroutine runs any more when the members go away.
  ~Listener() {
    io_.stop();
    thread_.join();
  }

  // Returns a copy made under the lock, since the listener thread may still append.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Each connection gets a coroutine of its own, so a slow client does not hold up the next
  // accept. All of them run on the one io_ thread.
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket) {
    try {
      // A line that does not fit in 64 KiB makes the read fail with an exception, and the
      // connection closes unanswered.
      asio::streambuf buffer(64 * 1024);
      const std::size_t length =
          co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
      // The buffer can hold bytes past the newline; length counts up to and including it, so just
      // the first line is decoded.
      std::string line(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
      const auto request = MCPBridge::decodeRequest(
          std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
      // An absent token also compares unequal here. Returning closes the socket, so the client
      // sees only an ended connection.
      if (!request || request->token != token_) co_return;
      auto op = MCPBridgeHandler::handle(
          *request,
          [this] {
            record("listHosts");
            return std::vector<Host>{{"dev-box", "localhost", "demo", 22, HostTier::dev},
                                     {"db1", "db1.example", "ops", 2222, HostTier::prod}};
          },
          [](const std::string& host, const std::string&) -> std::optional<HostPolicy> {
            // Three cases: a dev host without rules, a production host that denies pushes, and
            // unknown hosts, for which approval is asked.
            if (host == "dev-box") return HostPolicy{HostTier::dev, {}};
            if (host == "db1")
              return HostPolicy{HostTier::prod, {{AgentRuleKind::deny, "git push*"}}};
            return std::nullopt;
          },
          [this](const Request& r, CommandRisk risk) -> asio::awaitable<bool> {
            // The command is present here, because the handler answers a request without one
            // before it calls back.
            record("approve " + *r.command + " " + std::string(toString(risk)));
            co_return *r.command == "touch approved";
          },
          [this](const Request& r) -> asio::awaitable<ExecResult> {
            record("execute " + *r.command);
            if (*r.command == "fail") co_return std::unexpected(ExecutionError{"exit status 1"});
            if (*r.command == "true") co_return std::string();
            co_return "ran " + *r.command + " on " + *r.host;
          });
      const Response response = co_await std::move(op);
      const auto bytes = MCPBridge::encode(response);
      if (bytes) co_await asio::async_write(socket, asio::buffer(*bytes), asio::use_awaitable);
    } catch (const std::exception&) {
      // A client that went away: nothing to answer.
    }
  }

  std::string token_;
  // Declared before the acceptor that is built on it, and so destroyed after it.
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct ToolCall {
  std::string name;
  nlohmann::json arguments;
  std::string text;
  bool isError;
};

// Sends every call in one vesk-mcp session and checks each answer by its id.
void expectSession(const std::string& socketPath, const std::vector<ToolCall>& calls) {
  // The handshake takes id 0, so call i has id i + 1.
  std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                      "\n";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    input +=
        nlohmann::json{{"jsonrpc", "2.0"},
                       {"id", i + 1},
                       {"method", "tools/call"},
                       {"params", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}}
            .dump() +
        "\n";
  }
  const auto result = test::runProcess({VESK_MCP_PATH}, input, {"VESK_MCP_SOCKET=" + socketPath});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::istringstream lines(result.out);
  // Keyed by id, so the order of the answers does not matter; each output line must be a JSON
  // message with an id.
  std::map<std::size_t, nlohmann::json> answers;
  for (std::string line; std::getline(lines, line);) {
    const auto message = nlohmann::json::parse(line);
    answers[message.at("id").get<std::size_t>()] = message;
  }
  // One answer for each call and one for the handshake; a missing answer or a repeated id fails
  // this count.
  ASSERT_EQ(answers.size(), calls.size() + 1) << result.out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name + " " + calls[i].arguments.dump());
    const auto& toolResult = answers.at(i + 1).at("result");
    EXPECT_EQ(toolResult.at("content").at(0).at("text"), calls[i].text);
    EXPECT_EQ(toolResult.at("isError"), calls[i].isError);
  }
}

nlohmann::json run(std::string_view host, std::string_view command) {
  return {{"host", host}, {"command", command}};
}

TEST(MCPBridgeHandler, EndToEndThroughTheGatewayEveryOutcome) {
  test::TempDir dir;
  const std::string socket = (dir / "bridge.sock").string();
  // The program finds the token in a file beside the socket; the final newline is not part of it.
  test::writeFile(socket + ".token", "s3cret-token\n");
  Listener listener(socket, "s3cret-token");

  // Each outcome other than a successful run or list comes back flagged as an error, with the
  // handler's text unchanged. Dangerous commands are asked about on the dev host too: rm -r build
  // is declined there, while rm -rf / is blocked outright.
  expectSession(
      socket,
      {
          {"list_hosts", nlohmann::json::object(),
           "demo@localhost:22  [dev]  dev-box\nops@db1.example:2222  [prod]  db1", false},
          {"ssh_run", run("dev-box", "ls -la"), "ran ls -la on dev-box", false},
          {"ssh_run", run("dev-box", "true"), "(no output)", false},
          {"ssh_run", run("dev-box", "rm -rf /"),
           "Blocked: 'rm -rf /' matches the non-overridable safety floor and was not run.", true},
          {"ssh_run", run("db1", "git push origin main"),
           "Denied by a rule on db1. The command was not run.", true},
          {"ssh_run", run("db1", "touch x"), "You declined to run 'touch x' on db1.", true},
          {"ssh_run", run("db1", "touch approved"), "ran touch approved on db1", false},
          {"ssh_run", run("dev-box", "rm -r build"),
           "You declined to run 'rm -r build' on dev-box.", true},
          {"ssh_run", run("nowhere", "ls"), "You declined to run 'ls' on nowhere.", true},
          {"ssh_run", run("dev-box", "fail"), "Execution failed: exit status 1", true},
          {"ssh_run", run("dev-box", ""), "run requires 'host' and 'command'", true},
      });
  // Three calls leave no trace: the blocked rm, the denied push and the empty command end before
  // approval or execution. The exact order also shows that the calls are handled one after
  // another.
  EXPECT_EQ(listener.calls(), (std::vector<std::string>{
                                  "listHosts",
                                  "execute ls -la",
                                  "execute true",
                                  "approve touch x mutating",
                                  "approve touch approved mutating",
                                  "execute touch approved",
                                  "approve rm -r build dangerous",
                                  "approve ls readOnly",
                                  "execute fail",
                              }));
}

TEST(MCPBridgeHandler, EndToEndAWrongOrMissingTokenReadsAsTheApplicationNotRunning) {
  test::TempDir dir;
  const std::string socket = (dir / "bridge.sock").string();
  Listener listener(socket, "the-real-token");
  // Both tools give the same text, whichever way the token is wrong.
  const std::vector<ToolCall> calls = {
      {"list_hosts", nlohmann::json::object(), std::string(kAppNotRunning), true},
      {"ssh_run", run("dev-box", "ls"), std::string(kAppNotRunning), true},
  };
  // A token file with another token, an empty one, and none at all.
  test::writeFile(socket + ".token", "the-real-token-not\n");
  expectSession(socket, calls);
  test::writeFile(socket + ".token", "\n");
  expectSession(socket, calls);
  std::filesystem::remove(socket + ".token");
  expectSession(socket, calls);
  // No request got past the token check, so no callback was recorded.
  EXPECT_TRUE(listener.calls().empty());
}

}  // namespace
}  // namespace vesk
