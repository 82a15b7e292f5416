// The contract checks that every decoder target runs on the records it built from the fuzzer's
// bytes. The first three bytes of each input steer the calls: the output capacity of the short
// call, the poll at which CheckAbort asks to stop, and how often the input is repeated so that it
// runs past the poll interval of 4096 records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"

struct DecoderInput {
    std::uint8_t        capacity = 0;  // selects the capacity of the short call
    std::uint8_t        abort    = 0;  // 0: no stop request; else which poll answers nonzero
    std::uint8_t        repeat   = 0;  // repeat the records past 4096 * (repeat % 3) of them
    const std::uint8_t* body     = nullptr;
    std::size_t         size     = 0;
};
inline constexpr std::size_t DECODER_HEADER_BYTES = 3;

DecoderInput ParseDecoderInput(const std::uint8_t* data, std::size_t size);

// How many records of n the input should have after repeating: n, or more than 4096 * k.
std::size_t RepeatedCount(const DecoderInput& input, std::size_t n);

// Runs the decoder of layer on in[0..inCount-1] several times and checks:
//  - with room for every record: a count, every record's time that of an input at or after the
//    previous record's, each record listed by the layer's display without fault;
//  - a second call gives the same records (nothing kept between calls);
//  - a call with a capacity chosen by the input (negative, zero, exact, one short, half, small,
//    INT32_MIN) gives -1 exactly when the records do not fit and the same first records;
//  - a stop request at a poll gives -2, at a poll that never comes the full result;
//  - capacity and stop request together at poll 0 give what the layer's order of tests says.
// Input times must be the record's index (layer 1: the sample's index).
void CheckDecoder(FuzzHost& host, int layer, const DecoderInput& input, const void* in,
                  std::int32_t inCount);
