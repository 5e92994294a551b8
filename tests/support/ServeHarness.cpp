// A real vesk serve in a scratch home, and an agent speaking to it through the real vesk-mcp.

#include "support/ServeHarness.hpp"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vesk::test {

ToolCall listHosts() { return {"list_hosts", nlohmann::json::object()}; }

ToolCall sshRun(std::string host, std::string command) {
  return {"ssh_run", {{"host", std::move(host)}, {"command", std::move(command)}}};
}

// Creates the folder only; nothing runs until start().
ServeProcess::ServeProcess(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) stop();
}

// Places config, state, runtime files and the socket under dir_. start(), startAgent() and agent()
// share it, which is how the agent finds this server.
std::vector<std::string> ServeProcess::env() const {
  return {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
          "XDG_STATE_HOME=" + (dir_ / "state").string(),
          "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "VESK_MCP_SOCKET=" + socket().string()};
}

// Spawns the server and waits until its socket accepts a connection, for about 500 * 20 ms = 10 s.
// False means that the spawn failed, the child exited early or time ran out; in the last case it
// still runs until stop(). Call stop() before starting again, since only that clears the exit
// status of the previous run.
bool ServeProcess::start(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    vars[std::string(entry.substr(0, entry.find('=')))] = *e;
  }
  // Keying by name leaves one entry for each variable. The order decides who wins: extraEnv
  // replaces env(), which replaces what the test inherited.
  for (const auto& entry : env()) vars[entry.substr(0, entry.find('='))] = entry;
  for (const auto& entry : extraEnv) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{VESK_PATH, "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (dir_ / "serve.log").string();
  // Truncating gives each run a log of its own, so waiting for the banner cannot match text from
  // an earlier run.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the line that opens 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&pid_, VESK_PATH, &actions, nullptr, cargs.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified when it fails, and running() and stop() rely on a
    // positive pid meaning a real child.
    pid_ = -1;
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    if (!running()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed last byte ends the string.
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) {
      // The banner follows the socket; its last line says how approval goes.
      for (int j = 0; j < 250 && running(); ++j) {
        const std::string text = readFile(dir_ / "serve.log");
        if (text.find("  approval:  ") != std::string::npos ||
            text.find("  WARNING:   ") != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Reached even if no banner line showed up within about 250 * 20 ms = 5 s: a server that
      // accepts connections counts as started.
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Follows the shell's rule: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Also reaps the child. The system hands out an exit status only once, so it is kept in
// exitStatus_ for stop() to return.
bool ServeProcess::running() const {
  if (pid_ <= 0 || exitStatus_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is alive.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exitStatus_ = exitCode(status);
  return false;
}

// Asks with SIGTERM, polls every 10 ms, and turns to SIGKILL on the last of 1000 rounds, after
// about 10 s. Returns the exit code, also for a child that ended by itself earlier, or -1 when
// there is none.
int ServeProcess::stop() {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && running(); ++i) {
      if (i == 999) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL may not have taken effect yet, so this wait blocks until the child is gone.
    if (running()) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exitStatus_ = exitCode(status);
    }
  }
  pid_ = -1;
  const int status = exitStatus_.value_or(-1);
  exitStatus_.reset();
  return status;
}

std::string ServeProcess::log() const { return readFile(dir_ / "serve.log"); }

// Searches the whole log each time, so text written before the call counts. A limit of 0 gives
// false without looking.
bool ServeProcess::waitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Expects one JSON value a line; a line that does not parse throws.
std::vector<nlohmann::json> ServeProcess::audit() const {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(readFile(auditFile()));
  std::string line;
  while (std::getline(lines, line)) entries.push_back(nlohmann::json::parse(line));
  return entries;
}

// Folds the audit lines into one entry a request. For start r1, start r2, end r1 it returns two
// entries, the first completed with its outcome. An end without a known start is dropped, and a
// line without a requestId stays as an entry of its own.
std::vector<nlohmann::json> ServeProcess::auditRequests() const {
  std::vector<nlohmann::json> requests;
  // Holds positions rather than pointers, because requests moves its elements as it grows.
  std::map<std::string, std::size_t> started;
  for (auto& line : audit()) {
    const std::string id = line.value("requestId", "");
    if (line.value("stage", "") == "end") {
      const auto found = started.find(id);
      if (found == started.end()) continue;
      auto& request = requests[found->second];
      for (const char* member : {"outcome", "exitStatus", "durationSeconds", "outputBytes"}) {
        if (line.contains(member)) request[member] = line[member];
      }
      continue;
    }
    if (!id.empty()) started[id] = requests.size();
    requests.push_back(std::move(line));
  }
  return requests;
}

namespace {

// Builds the agent's whole standard input. The handshake takes id 0, so the calls get 1, 2 and so
// on. dump() escapes newlines inside strings, which keeps each message on one line.
std::string agentInput(const std::vector<ToolCall>& calls) {
  std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n";
  int id = 1;
  for (const auto& call : calls) {
    input += nlohmann::json{{"jsonrpc", "2.0"},
                            {"id", id++},
                            {"method", "tools/call"},
                            {"params", {{"name", call.name}, {"arguments", call.arguments}}}}
                 .dump() +
             "\n";
  }
  return input;
}

}  // namespace

// Starts an agent and returns without waiting for answers, which go to /dev/null. The caller must
// pass the result to killAgent, which reaps the process and closes the pipe.
ServeProcess::BackgroundAgent ServeProcess::startAgent(const std::vector<ToolCall>& calls) const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    vars[std::string(entry.substr(0, entry.find('=')))] = *e;
  }
  for (const auto& entry : env()) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int in[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise never see its input
  // end; the copy made on descriptor 0 stays open.
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = VESK_MCP_PATH;
  char* argv[] = {path.data(), nullptr};
  BackgroundAgent agent;
  if (::posix_spawn(&agent.pid, VESK_MCP_PATH, &actions, nullptr, argv, envp.data()) != 0) {
    agent.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // Left open on purpose: closing it would tell the agent that its input is over.
  agent.input = in[1];
  const std::string input = agentInput(calls);
  if (::write(agent.input, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    killAgent(agent);
  }
  return agent;
}

// Resets both fields, so a second call does nothing.
void ServeProcess::killAgent(BackgroundAgent& agent) {
  if (agent.pid > 0) {
    ::kill(agent.pid, SIGKILL);
    int status = 0;
    ::waitpid(agent.pid, &status, 0);
    agent.pid = -1;
  }
  if (agent.input >= 0) ::close(agent.input);
  agent.input = -1;
}

// Runs the agent to its end and returns one answer for each call, in call order. A call that got
// no reply keeps a default ToolAnswer.
std::vector<ToolAnswer> ServeProcess::agent(const std::vector<ToolCall>& calls) const {
  const std::string input = agentInput(calls);
  const auto result = runProcess({VESK_MCP_PATH}, input, env());
  std::vector<ToolAnswer> answers(calls.size());
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto message = nlohmann::json::parse(line);
    const auto index = message.at("id").get<int>();
    // Skips the handshake's reply, id 0; id 2 belongs to calls[1] and fills answers[1], whatever
    // order the replies come in.
    if (index < 1 || static_cast<std::size_t>(index) > calls.size()) continue;
    // at() throws when there is no result, so a JSON-RPC error reply does not pass for an answer.
    const auto& answer = message.at("result");
    answers[static_cast<std::size_t>(index - 1)] = ToolAnswer{
        answer.at("content").at(0).at("text").get<std::string>(), answer.at("isError").get<bool>()};
  }
  return answers;
}

}  // namespace vesk::test
