#include <vesk/core/MCPBridgeProtocol.hpp>
#include <vesk/ssh/LibsshTransport.hpp>

#include <cstdio>

int main() {
  const auto line = vesk::MCPBridge::encode(
      vesk::MCPBridge::Request{.id = 1, .method = vesk::MCPBridge::Method::listHosts});
  if (!line) return 1;
  std::fwrite(line->data(), 1, line->size(), stdout);
  // The transport links libssh through the package's own dependency on it.
  const vesk::LibsshTransport transport;
  if (transport.isConnected()) return 1;
  return vesk::MCPBridge::decodeRequest(*line) ? 0 : 1;
}
