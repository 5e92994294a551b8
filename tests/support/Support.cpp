/*
 * Gives tests scratch folders, whole-file reads and writes, and child processes run to completion.
 * runShell() only builds an argument list for runProcess(), which merges the environment, spawns
 * the child on three pipes, pumps them from one poll loop until both outputs end, and then reaps
 * the child.
 */
#include "support/Support.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs this writable copy, which then holds the
  // real name.
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input,
                         const std::vector<std::string>& env) {
  // Keyed by name so that an override replaces the inherited entry: passing HOME=/tmp/x leaves one
  // HOME in the child, not two.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    vars[std::string(entry.substr(0, eq))] = std::string(*e);
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  // These pointers refer to strings inside `vars`, which must stay unchanged until the spawn.
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 0, 1
  // and 2 stay open. Otherwise the child would hold the write end of its own input and never see
  // it end.
  std::array<int, 2> in{}, out{}, err{};
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
      ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent then drops the child's ends. If it kept out[1] or err[1], the reads below would
  // never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn failed: " + argv.at(0));
  }

  // Feed input and drain both outputs together so that neither side can block the other.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  int inFd = in[1];
  // With nothing to send, closing at once lets the child read end of file instead of waiting.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  std::array<char, 65536> buffer{};
  while (outOpen || errOpen || inFd >= 0) {
    // poll skips negative descriptors and clears their revents, so finished streams keep their
    // slots and indexes 1 and 2 always mean output and error.
    std::array<pollfd, 3> fds{{{inFd, POLLOUT, 0},
                               {outOpen ? out[0] : -1, POLLIN, 0},
                               {errOpen ? err[0] : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (inFd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const auto n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte tells the child its input is over. A failed write, as when the
      // child has closed its input, also ends the feeding, but its output is still collected.
      if (n <= 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    for (int i = 1; i <= 2; ++i) {
      // A hangup can arrive with data still in the pipe, so the stream counts as finished only
      // when read returns no bytes. A grandchild that keeps the stream open therefore delays the
      // return.
      if ((fds[static_cast<std::size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const auto n = ::read(fds[static_cast<std::size_t>(i)].fd, buffer.data(), buffer.size());
      if (n > 0) {
        (i == 1 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        (i == 1 ? outOpen : errOpen) = false;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by SIGTERM (15) gives 143, the same as one that exits with 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult runShell(std::string_view script, std::string_view input,
                       const std::vector<std::string>& env) {
  // The script travels as a single argument, so it needs no extra quoting.
  return runProcess({"/bin/sh", "-c", std::string(script)}, input, env);
}

}  // namespace vesk::test
