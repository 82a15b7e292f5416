// The valid answer bytes of a transfer record, shared by the request listing's descriptor walk
// and by each descriptor it prints.
#pragma once

#include <cstdint>

#include "layers/transfers/transfer_record.h"

// Just past the last valid response byte. A record is host memory handed back to the display, so
// its responseLength is not trusted beyond the 512 bytes the record holds: a larger claim walks
// the whole response field and never the bytes after it.
inline const std::uint8_t* ResponseEnd(const TransferRecord* record) {
    const int length = record->responseLength < TRANSFER_RESPONSE_BYTES ? record->responseLength
                                                                        : TRANSFER_RESPONSE_BYTES;
    return record->response + length;
}
