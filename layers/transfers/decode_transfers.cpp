// Layer 3 decoder. A control transfer on endpoint 0 begins with a SETUP token, the DATA0 setup
// packet of eight request bytes plus CRC16, and the device's ACK; a control read then answers
// with data packets behind IN tokens, which the host may have to repeat while the device NAKs.
// The decoder keeps the setup bytes and the first data packet after the ACK as one record, and
// marks every other IN or OUT token that is followed directly by data.
//
// Layer 2 stores a long data packet as its head record followed by continuation records of eight
// bytes each, all carrying the packet's PID, so packet byte m of a packet whose head is in[h] is
// in[h + m / 8].bytes[m % 8]. The searches below pass over those later records along with their
// head, since they carry a data PID.
#include <cstring>

#include "layers/transfers/transfers.h"
#include "usb/fields.h"
#include "usb/pid.h"

namespace {

// Between a SETUP token and its ACK: the setup data packet itself and whatever a bus analyser
// sees interleaved with it on a shared high-speed bus, frame starts and PING probes.
constexpr bool PassedOverBeforeAck(std::uint8_t pid) {
    return IsDataPid(pid) || pid == PID_SOF || pid == PID_PING;
}

// Between the setup ACK and the answer: IN tokens the device NAKed, the NAKs, frame starts and
// PING probes. The first data packet after them is the answer of a control read.
constexpr bool PassedOverBeforeResponse(std::uint8_t pid) {
    return pid == PID_NAK || pid == PID_IN || pid == PID_SOF || pid == PID_PING;
}

// The endpoint field of a token: 4 bits sent after the 7-bit address, least significant bit first,
// so bit 7 of the first byte is ENDP bit 0 and bits 0 to 2 of the second byte are ENDP bits 1 to 3.
constexpr unsigned EndpointOf(const PacketRecord& token) {
    return TokenEndpoint(Field11Of(token.bytes[0], token.bytes[1]));
}

// Copies up to want bytes of the packet whose head is in[first] into dest, walking its records
// eight bytes each. Stops early at the last record below inCount, so a packet whose length
// promises more records than the input holds yields only the bytes present. Returns the number
// of bytes copied.
int Gather(std::uint8_t* dest, int want, const PacketRecord* in, std::int64_t first,
           std::int64_t inCount) {
    const std::int64_t  present  = (inCount - first) * PACKET_CHUNK_BYTES;
    const int           n        = present < want ? static_cast<int>(present) : want;
    const PacketRecord* cursor   = in + first;
    int                 position = 0;
    for (int copied = 0; copied < n; ++copied) {
        dest[copied] = cursor->bytes[position];
        if (++position == PACKET_CHUNK_BYTES) {
            position = 0;
            ++cursor;
        }
    }
    return n;
}

}  // namespace

std::int32_t DecodeTransfers(PROTO_Host* host, TransferRecord* out, std::int32_t outCapacity,
                             const PacketRecord* in, std::int32_t inCount) {
    // 64-bit indexes: the jumps below (k + 2, h + n / 8 + 1) may step past inCount, and must not
    // overflow when inCount is near the top of the 32-bit range.
    const std::int64_t count = inCount;
    std::int64_t       i     = 0;
    std::int32_t       c     = 0;

    for (;;) {
        if (i >= count)
            return c;
        if ((i & PROTO_ABORT_POLL_MASK) == 0 && host->CheckAbort(host) != 0)
            return PROTO_STOPPED;
        if (c >= outCapacity)
            return PROTO_OUTPUT_FULL;

        // The working record, built in place: five field writes per input record examined. A
        // record that is not kept is overwritten by the next pass; nothing else is cleared.
        const PacketRecord& record = in[i];
        TransferRecord&     work   = out[c];
        std::memcpy(work.time, record.time, sizeof work.time);
        work.flags          = 0;
        work.pid            = record.pid;
        work.setupLength    = 0;
        work.responseLength = 0;

        if (record.pid == PID_IN || record.pid == PID_OUT) {
            // A token followed directly by data: a transaction that carried a data packet,
            // whatever its address and endpoint. The data packet gets the next pass.
            if (i + 1 < count && IsDataPid(in[i + 1].pid))
                ++c;
            ++i;
            continue;
        }
        if (record.pid != PID_SETUP || EndpointOf(record) != 0) {
            ++i;
            continue;
        }

        // The SETUP transaction counts only once the device has acknowledged it.
        const std::int64_t s = i;
        std::int64_t       k = s + 1;
        while (k < count && PassedOverBeforeAck(in[k].pid)) ++k;
        if (k >= count || in[k].pid != PID_ACK) {
            ++i;  // look at the records after the token again
            continue;
        }

        // The setup data packet is the record right after the token, whatever it is. A standard
        // request is 8 bytes plus CRC16; anything of 16 bytes or more is kept without its bytes.
        const std::uint16_t setupLength = in[s + 1].length;
        if (setupLength > TRANSFER_SETUP_BYTES) {
            ++c;
            i = s + 2;
            continue;
        }
        work.flags = SETUP_CAPTURED;
        work.setupLength =
            static_cast<std::uint8_t>(Gather(work.setup, setupLength, in, s + 1, count));

        // The answer: the first data packet after the ACK, past NAKed IN tokens and frame starts.
        std::int64_t h = k + 1;
        while (h < count && PassedOverBeforeResponse(in[h].pid)) ++h;
        if (h >= count || !IsDataPid(in[h].pid)) {
            // No answer (a control write, a STALL): the next pass skips the record right after
            // the ACK, so that record never gets a pass of its own.
            ++c;
            i = k + 2;
            continue;
        }

        // The payload without its two CRC16 bytes, at most 512 bytes (a high-speed control
        // endpoint's largest packet is 64 bytes; longer packets keep their first 512).
        const int length   = in[h].length;
        int       response = length >= 2 ? length - 2 : 0;
        if (response > TRANSFER_RESPONSE_BYTES)
            response = TRANSFER_RESPONSE_BYTES;
        const int gathered  = Gather(work.response, response, in, h, count);
        work.responseLength = static_cast<std::uint16_t>(gathered);
        ++c;
        // After n bytes the cursor stands at h + n / 8; the next pass starts at the record after
        // it: the one after the packet, or one of the packet's own later records (holding only
        // CRC bytes, or bytes beyond the first 512), which carry a data PID and yield nothing.
        i = h + gathered / PACKET_CHUNK_BYTES + 1;
    }
}
