// Placeholder until the request and descriptor listing lands: prints nothing.
#include "layers/transfers/transfers.h"

void ShowTransfer(PROTO_Host* /*host*/, const TransferRecord* /*record*/) {}

const std::uint8_t* ShowDescriptor(PROTO_Host* /*host*/, const std::uint8_t* position,
                                   const TransferRecord* record) {
    return record->response + record->responseLength > position ? record->response +
                                                                      record->responseLength
                                                                : position + 1;
}

const char* DescriptorTypeName(std::uint8_t /*type*/) {
    return "UNKNOWN";
}
