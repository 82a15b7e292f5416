// Placeholder until the packet listing lands: prints nothing.
#include "layers/packets/packets.h"

void ShowPacket(PROTO_Host* /*host*/, const PacketRecord* /*record*/) {}
void ShowTokenFields(PROTO_Host* /*host*/, const PacketRecord* /*record*/) {}
void ShowPacketBytes(PROTO_Host* /*host*/, const PacketRecord* /*record*/) {}
