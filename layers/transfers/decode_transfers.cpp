// Placeholder until the control-transfer assembler lands: keeps no record.
#include "layers/transfers/transfers.h"

std::int32_t DecodeTransfers(PROTO_Host* /*host*/, TransferRecord* /*out*/,
                             std::int32_t /*outCapacity*/, const PacketRecord* /*in*/,
                             std::int32_t /*inCount*/) {
    return 0;  // placeholder: writes no record
}
