// vesk-mcp: the stdio MCP server through which a coding agent reaches the user's saved SSH
// hosts by way of the running application.

#include "Gateway.hpp"
#include <vesk/core/MCPBridgeProtocol.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace vesk::detail {
void writeToStdout(std::string_view line);
}

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (arg == "--version") {
      std::puts("vesk-mcp 0.2.0");
      return 0;
    }
    std::puts(
        "usage: vesk-mcp [--version | --help]\n"
        "\n"
        "An MCP server on standard input and output (JSON-RPC 2.0, one object per line)\n"
        "offering the tools list_hosts and ssh_run, answered by the running application\n"
        "over its bridge socket. VESK_MCP_SOCKET overrides the socket path; the capability\n"
        "token is read from the same path plus \".token\".");
    return arg == "--help" ? 0 : 2;
  }
  // A peer that closes early must not end the process; writes report it instead.
  std::signal(SIGPIPE, SIG_IGN);
  vesk::Gateway gateway(vesk::Gateway::readToken(vesk::MCPBridge::tokenPath()),
                        vesk::detail::writeToStdout);
  return gateway.run(STDIN_FILENO);
}
