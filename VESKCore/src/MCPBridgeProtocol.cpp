#include <vesk/core/MCPBridgeProtocol.hpp>
