#include "app/analysis/bus_analysis.h"

BusAnalysis AnalyseBus(const PacketRecord* records, std::int32_t count) {
    BusAnalysis a;
    a.records      = records;
    a.count        = count;
    a.transactions = FindTransactions(records, count);
    a.transfers    = FindControlTransfers(records, a.transactions);
    a.devices      = FindDevices(a.transactions, a.transfers);
    // An endpoint known to be isochronous only from a configuration descriptor: its counts are
    // made again with the outcomes that knowledge gives.
    if (MarkIsochronous(a.devices, a.transactions))
        a.devices = FindDevices(a.transactions, a.transfers);
    // Every packet belongs to one transaction, which holds its verdicts.
    for (const Transaction& t : a.transactions) {
        a.crc5Failures +=
            (t.crc5 == Crc5Verdict::Fail ? 1u : 0u) + (t.splitCrc5 == Crc5Verdict::Fail ? 1u : 0u);
        a.crc16Failures += t.data >= 0 && !t.crc16Ok ? 1u : 0u;
    }
    return a;
}
