// The layer-3 listing of descriptors: each type's table, the endpoint words, string text and
// LANGID lists, partial descriptors and the lone last byte, fields that were not received, and a
// real device's enumeration answers.
#include <algorithm>

#include "tests/layers/transfers/transfer_listing.h"

namespace {

using ShowDescriptorTest = TransferListing;
using Lines              = std::vector<std::string>;

constexpr const char* DEVICE_18 = "12 01 00 02 ef 02 01 40 34 12 78 56 10 01 01 02 03 01";

TEST_F(ShowDescriptorTest, DeviceDescriptor) {
    EXPECT_EQ(Descriptors(DescriptorAnswer(DEVICE_18)),
              (Lines{" DEVICE  bcdUSB=0200 bDeviceClass=0xef",
                     " bDeviceSubClass=0x02 bDeviceProtocol=0x01 bMaxPacketSize0=0x40",
                     " idVendor=0x1234 idProduct=0x5678 bcdDevice=0110",
                     " iManufacturer=1 iProduct=2 iSerialNumber=3", " bNumConfigurations=1"}));
    // Every value unsigned: bytes and 16-bit fields at their maximum.
    EXPECT_EQ(
        Descriptors(DescriptorAnswer("12 01 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff")),
        (Lines{" DEVICE  bcdUSB=ffff bDeviceClass=0xff",
               " bDeviceSubClass=0xff bDeviceProtocol=0xff bMaxPacketSize0=0xff",
               " idVendor=0xffff idProduct=0xffff bcdDevice=ffff",
               " iManufacturer=255 iProduct=255 iSerialNumber=255", " bNumConfigurations=255"}));
}

TEST_F(ShowDescriptorTest, PartialDescriptorAndLoneLastByteEndTheWalk) {
    const std::string device(DEVICE_18);
    EXPECT_EQ(Descriptors(DescriptorAnswer(device.substr(0, 8 * 3))),
              Lines{"  R:len=18 type=DEVICE"});
    EXPECT_EQ(Descriptors(DescriptorAnswer("12")), Lines{"  R:len=18 "});
    // A configuration descriptor, then the first 5 bytes of an interface descriptor.
    EXPECT_EQ(Descriptors(DescriptorAnswer("09 02 0e 00 01 01 00 80 32 09 04 00 00 02", 2)),
              (Lines{" CONFIGURATION  wTotalLength=14 bNumInterfaces=1",
                     " bConfigurationValue=1 iConfiguration=0",
                     " bmAttributes=0x80 bMaxPower=100mA", "  R:len=9  type=INTERFACE"}));
    EXPECT_EQ(Descriptors(DescriptorAnswer("09 02 0a 00 01 01 00 80 32 09", 2)).back(),
              "  R:len=9  ");
    // Three-digit lengths take three columns; a type above 8 is named UNKNOWN.
    EXPECT_EQ(Descriptors(DescriptorAnswer("ff 21 00")), Lines{"  R:len=255 type=UNKNOWN"});
    EXPECT_EQ(Descriptors(DescriptorAnswer("ff")), Lines{"  R:len=255 "});
}

TEST_F(ShowDescriptorTest, ConfigurationWithInterfaceAndEndpoints) {
    const char* answer =
        "09 02 20 00 01 01 04 e0 32"   // CONFIGURATION, wTotalLength 32, bmAttributes 0xE0
        " 09 04 00 00 02 08 06 50 05"  // INTERFACE 0, two endpoints, mass storage
        " 07 05 81 02 00 02 00"        // ENDPOINT 1 IN, bulk, 512 bytes
        " 07 05 02 02 00 02 00";       // ENDPOINT 2 OUT, bulk, 512 bytes
    const Lines tail     = {" INTERFACE  bInterfaceNumber=0x00 bAlternateSetting=0x00",
                            " bNumEndpoints=0x02 bInterfaceClass=0x08 bInterfaceSubClass=0x06",
                            " bInterfaceProtocol=0x50 iInterface=5",
                            " ENDPOINT  bEndpointAddress=0x81 (1  IN) bmAttributes=0x02 (Bulk)",
                            " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00",
                            " ENDPOINT  bEndpointAddress=0x02 (2 OUT) bmAttributes=0x02 (Bulk)",
                            " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00"};
    Lines       expected = {" CONFIGURATION  wTotalLength=32 bNumInterfaces=1",
                            " bConfigurationValue=1 iConfiguration=4",
                            " bmAttributes=0xe0 Self-Powered Remote Wakeup bMaxPower=100mA"};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Descriptors(DescriptorAnswer(answer, 2)), expected);

    // The same answer with type 7: only the heading changes.
    TransferRecord r = DescriptorAnswer(answer, 7);
    r.response[1]    = 7;
    expected[0]      = " OTHER_SPEED_CONFIGURATION  wTotalLength=32 bNumInterfaces=1";
    EXPECT_EQ(Descriptors(r), expected);

    // Each power attribute alone, and bMaxPower at its maximum.
    EXPECT_EQ(Descriptors(DescriptorAnswer("09 02 09 00 01 01 00 c0 fa", 2))[2],
              " bmAttributes=0xc0 Self-Powered bMaxPower=500mA");
    EXPECT_EQ(Descriptors(DescriptorAnswer("09 02 09 00 01 01 00 a0 ff", 2))[2],
              " bmAttributes=0xa0 Remote Wakeup bMaxPower=510mA");
}

struct EndpointCase {
    const char* bytes;  // bEndpointAddress, bmAttributes, wMaxPacketSize, bInterval
    const char* line1;  // after " ENDPOINT "
    const char* line2;
};

constexpr EndpointCase ENDPOINT_CASES[] = {
    {"81 03 08 00 0a", " bEndpointAddress=0x81 (1  IN) bmAttributes=0x03 (Interrupt)",
     " wMaxPacketSize=0x0008 (8 bytes, ato/mf=0) bInterval=0x0a"},
    {"02 02 00 02 00", " bEndpointAddress=0x02 (2 OUT) bmAttributes=0x02 (Bulk)",
     " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00"},
    // Direction bit and endpoint number only: bits 6..4 of the address show in hex alone.
    {"ff 00 40 00 00", " bEndpointAddress=0xff (15  IN) bmAttributes=0x00 (Control)",
     " wMaxPacketSize=0x0040 (64 bytes, ato/mf=0) bInterval=0x00"},
    {"70 c2 00 02 00", " bEndpointAddress=0x70 (0 OUT) bmAttributes=0xc2 (Bulk)",
     " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00"},
    {"83 25 00 14 01",
     " bEndpointAddress=0x83 (3  IN) bmAttributes=0x25 (Isochronous: Asynchronous,Implicit "
     "feedback data endpoint)",
     " wMaxPacketSize=0x1400 (1024 bytes, ato/mf=2) bInterval=0x01"},
    {"03 3f 00 0c 04", " bEndpointAddress=0x03 (3 OUT) bmAttributes=0x3f (Interrupt)",
     " wMaxPacketSize=0x0c00 (1024 bytes, ato/mf=1) bInterval=0x04"},
    {"01 01 ff ff 01",
     " bEndpointAddress=0x01 (1 OUT) bmAttributes=0x01 (Isochronous: No_Synchronization,Data "
     "endpoint)",
     " wMaxPacketSize=0xffff (2047 bytes, ato/mf=3) bInterval=0x01"},
    {"84 19 c0 03 01",
     " bEndpointAddress=0x84 (4  IN) bmAttributes=0x19 (Isochronous: Adaptive,Feedback endpoint)",
     " wMaxPacketSize=0x03c0 (960 bytes, ato/mf=0) bInterval=0x01"},
    {"05 fd 00 00 01",
     " bEndpointAddress=0x05 (5 OUT) bmAttributes=0xfd (Isochronous: Synchronous,Reserved)",
     " wMaxPacketSize=0x0000 (0 bytes, ato/mf=0) bInterval=0x01"},
};

TEST_F(ShowDescriptorTest, EndpointAddressTransferTypesAndPacketSizes) {
    for (const EndpointCase& c : ENDPOINT_CASES) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Descriptors(DescriptorAnswer(std::string("07 05 ") + c.bytes, 2)),
                  (Lines{std::string(" ENDPOINT ") + c.line1, c.line2}));
    }
}

// The transfer type, synchronisation and usage words are texts of their own: each goes to the
// host as the format of one Print call, right after the bmAttributes text that opens them.
TEST(EndpointTypeWords, GoOutAsTheirOwnPrintFormats) {
    const std::pair<std::uint8_t, Lines> cases[] = {
        {0x00, {"Control)"}},
        {0x02, {"Bulk)"}},
        {0x3f, {"Interrupt)"}},
        {0x01, {"Isochronous: ", "No_Synchronization,", "Data endpoint)"}},
        {0x25, {"Isochronous: ", "Asynchronous,", "Implicit feedback data endpoint)"}},
        {0x19, {"Isochronous: ", "Adaptive,", "Feedback endpoint)"}},
        {0xfd, {"Isochronous: ", "Synchronous,", "Reserved)"}},
    };
    for (const auto& [bmAttributes, words] : cases) {
        SCOPED_TRACE(static_cast<int>(bmAttributes));
        TransferRecord r = DescriptorAnswer("07 05 81 00 00 02 00", 2);
        r.response[3]    = bmAttributes;
        FakeHost host;
        RegisterLinkedPlugin(host);
        host.RecordPrintFormats();
        host.DisplayChecked(3, &r);
        ExpectNoUnexpectedCalls(host);
        const std::vector<std::string>& formats = host.printFormats();
        const auto                      opening =
            std::find(formats.begin(), formats.end(), std::string(" bmAttributes=0x%02x ("));
        ASSERT_NE(opening, formats.end());
        ASSERT_GT(formats.end() - opening, static_cast<std::ptrdiff_t>(words.size()));
        EXPECT_EQ(Lines(opening + 1, opening + 1 + static_cast<std::ptrdiff_t>(words.size())),
                  words);
    }
}

TEST_F(ShowDescriptorTest, InterfaceAndDeviceQualifier) {
    EXPECT_EQ(Descriptors(DescriptorAnswer("09 04 01 02 00 ff 5d 81 ff", 2)),
              (Lines{" INTERFACE  bInterfaceNumber=0x01 bAlternateSetting=0x02",
                     " bNumEndpoints=0x00 bInterfaceClass=0xff bInterfaceSubClass=0x5d",
                     " bInterfaceProtocol=0x81 iInterface=255"}));
    EXPECT_EQ(Descriptors(DescriptorAnswer("0a 06 00 02 ef 02 01 40 01 00", 6)),
              (Lines{" DEVICE_QUALIFIER  bcdUSB=0200 bDeviceClass=0xef",
                     " bDeviceSubClass=0x02 bDeviceProtocol=0x01 bMaxPacketSize0=0x40",
                     " bNumConfigurations=1 bReserved=0x00 (Zero)"}));
}

struct StringCase {
    const char*  bytes;
    std::uint8_t index;  // the descriptor index asked for: 0 asks for the LANGID list
    Lines        groups;
};

TEST_F(ShowDescriptorTest, StringTextOrLanguageListByTheIndexAskedFor) {
    const StringCase cases[] = {
        {"06 03 09 04 07 04", 0, {" STRING Language IDs: 0409 0407"}},
        {"0a 03 54 00 65 00 73 00 74 00", 2, {" STRING \"Test\""}},
        // The same bytes, asked for as index 0, are read as LANGIDs.
        {"0a 03 54 00 65 00 73 00 74 00", 0, {" STRING Language IDs: 0054 0065 0073 0074"}},
        // A unit above 0xFF shows as its low byte: 0x4E2D prints 0x2D.
        {"06 03 e9 00 2d 4e", 1, {" STRING \"\xE9-\""}},
        {"02 03", 1, {" STRING \"\""}},
        {"02 03", 0, {" STRING Language IDs:"}},
        {
            "00 03",
            1,
            {" STRING \"\""},
        },
        // An odd bLength takes its last unit's high byte from the next descriptor's bLength.
        {"05 03 09 04 07 04 03 0c 04",
         0,
         {" STRING Language IDs: 0409 0407", " STRING Language IDs: 040c"}},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        Lines expected = c.groups;
        // bLength 0 steps one byte on: the second byte is then a lone last byte.
        if (Hex(c.bytes)[0] == 0)
            expected.push_back("  R:len=3  ");
        EXPECT_EQ(Descriptors(DescriptorAnswer(c.bytes, 3, c.index)), expected);
    }
}

TEST_F(ShowDescriptorTest, UnknownTypesZeroLengthAndInterfacePower) {
    EXPECT_EQ(Descriptors(DescriptorAnswer("00 30")),
              (Lines{" UNKNOWN len=0  type=0x30", "  R:len=48 "}));
    EXPECT_EQ(
        Descriptors(DescriptorAnswer("02 09 02 00 03 08 01")),
        (Lines{" UNKNOWN len=2  type=0x09", " UNKNOWN len=2  type=0x00", " INTERFACE_POWER "}));
    // A three-digit length takes three columns.
    std::string longUnknown = "03 ff 00 64 fe";
    for (int k = 2; k < 100; ++k) longUnknown += " 00";
    EXPECT_EQ(Descriptors(DescriptorAnswer(longUnknown)),
              (Lines{" UNKNOWN len=3  type=0xff", " UNKNOWN len=100 type=0xfe"}));
    // bLength 1 steps one byte on, like any other length: the type byte then starts the next.
    EXPECT_EQ(Descriptors(DescriptorAnswer("01 08 08")),
              (Lines{" INTERFACE_POWER ", "  R:len=8  type=INTERFACE_POWER"}));
}

// A descriptor shorter than its type's layout shows the bytes after it as its last fields; where
// those lie at or past the end of the answer, each field shows "?" and the stale bytes of the
// record (STALE) are never read.
TEST_F(ShowDescriptorTest, FieldsThatWereNotReceivedShowAQuestionMark) {
    EXPECT_EQ(Descriptors(DescriptorAnswer("0c 01 00 02 ef 02 01 40 34 12 78 56 10")),
              (Lines{" DEVICE  bcdUSB=0200 bDeviceClass=0xef",
                     " bDeviceSubClass=0x02 bDeviceProtocol=0x01 bMaxPacketSize0=0x40",
                     " idVendor=0x1234 idProduct=0x5678 bcdDevice=?",
                     " iManufacturer=? iProduct=? iSerialNumber=?", " bNumConfigurations=?",
                     "  R:len=16 "}));
    EXPECT_EQ(Descriptors(DescriptorAnswer("04 05 81 02 02 09")),
              (Lines{" ENDPOINT  bEndpointAddress=0x81 (1  IN) bmAttributes=0x02 (Bulk)",
                     " wMaxPacketSize=0x0902 (258 bytes, ato/mf=1) bInterval=?",
                     " UNKNOWN len=2  type=0x09"}));

    const std::pair<const char*, Lines> bare[] = {
        {"02 01",
         {" DEVICE  bcdUSB=? bDeviceClass=?",
          " bDeviceSubClass=? bDeviceProtocol=? bMaxPacketSize0=?",
          " idVendor=? idProduct=? bcdDevice=?", " iManufacturer=? iProduct=? iSerialNumber=?",
          " bNumConfigurations=?"}},
        {"02 02",
         {" CONFIGURATION  wTotalLength=? bNumInterfaces=?",
          " bConfigurationValue=? iConfiguration=?", " bmAttributes=? bMaxPower=?"}},
        {"02 04",
         {" INTERFACE  bInterfaceNumber=? bAlternateSetting=?",
          " bNumEndpoints=? bInterfaceClass=? bInterfaceSubClass=?",
          " bInterfaceProtocol=? iInterface=?"}},
        {"02 05",
         {" ENDPOINT  bEndpointAddress=? bmAttributes=?", " wMaxPacketSize=? bInterval=?"}},
        {"02 06",
         {" DEVICE_QUALIFIER  bcdUSB=? bDeviceClass=?",
          " bDeviceSubClass=? bDeviceProtocol=? bMaxPacketSize0=?",
          " bNumConfigurations=? bReserved=?"}},
        {"02 07",
         {" OTHER_SPEED_CONFIGURATION  wTotalLength=? bNumInterfaces=?",
          " bConfigurationValue=? iConfiguration=?", " bmAttributes=? bMaxPower=?"}},
        // One byte of a 16-bit field is not enough.
        {"03 02 20",
         {" CONFIGURATION  wTotalLength=? bNumInterfaces=?",
          " bConfigurationValue=? iConfiguration=?", " bmAttributes=? bMaxPower=?"}},
    };
    for (const auto& [bytes, lines] : bare) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(Descriptors(DescriptorAnswer(bytes)), lines);
    }

    // An odd-length string ending the answer: its last unit's high byte was not received. Text
    // shows the character of the low byte; a LANGID cannot be shown.
    EXPECT_EQ(Descriptors(DescriptorAnswer("05 03 41 00 42", 3, 1)), Lines{" STRING \"AB\""});
    EXPECT_EQ(Descriptors(DescriptorAnswer("05 03 09 04 07", 3, 0)),
              Lines{" STRING Language IDs: 0409 ?"});
}

// Calls ShowDescriptor directly, as the walk does, and keeps where it says the next one starts.
struct DirectCall {
    static inline const std::uint8_t*   position = nullptr;
    static inline const TransferRecord* record   = nullptr;
    static inline const std::uint8_t*   next     = nullptr;
    static void PROTO_CALL              Show(PROTO_Host* host, const void*) {
                     next = ShowDescriptor(host, position, record);
    }
};

TEST_F(ShowDescriptorTest, NextPositionMovesOnAndNeverPastTheEnd) {
    struct Case {
        const char* response;
        int         start;
        int         next;
    };
    const Case cases[] = {
        {DEVICE_18, 0, 18},                    // a whole descriptor: on by bLength
        {"07 05 81 02 00 02 00 09 04", 0, 7},  // bLength shorter than what follows
        {"30 00 30", 1, 2},                    // bLength 0: one byte on
        {"02 09 01 04 00 00", 2, 3},           // bLength 1
        {"09 02 20 00 01", 0, 5},              // partial: the end
        {"07 05 81 02 00 02 00 12", 7, 8},     // lone last byte: the end
        {"02 09 05 03 41 00 42", 2, 7},        // odd STRING ending the answer
    };
    PROTO_Host* rec = host_.record();
    rec->RegisterDisplay(rec, DirectCall::Show, 0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        const TransferRecord r   = DescriptorAnswer(c.response, 2, 1);
        DirectCall::record       = &r;
        DirectCall::position     = r.response + c.start;
        const ListingEntry entry = host_.host().Display(1, &r);
        EXPECT_EQ(DirectCall::next - r.response, c.next);
        EXPECT_GE(entry.lines.size(), 2u);  // every descriptor opens a continuation line
        EXPECT_EQ(entry.lines[0], "");
    }
    ExpectNoUnexpectedCalls(host_.host());
}

// A real high-speed device enumerating, from hackrf-connect.pcap in the shared captures: each
// row holds a setup data packet and the first data packet of its answer as the frames hold them
// (PID, payload, CRC16), with the values `tshark -r hackrf-connect.pcap -V` decodes for them.
struct CaptureCase {
    const char* frames;  // frame numbers of the setup data packet and of the answer
    const char* setup;   // DATA0 with the eight request bytes
    const char* answer;  // the first data packet after the transaction's ACK
    Lines       listing;
};

// A packet as captured: its PID first, its two CRC bytes last.
std::vector<std::uint8_t> Payload(const char* frame) {
    std::vector<std::uint8_t> bytes = Hex(frame);
    return bytes.size() < 3 ? std::vector<std::uint8_t>{}
                            : std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end() - 2);
}

const Lines HACKRF_DEVICE = {
    // tshark: bcdUSB 0x0200, bDeviceClass 0x00, bMaxPacketSize0 64, idVendor 0x1d50,
    // idProduct 0x6089, bcdDevice 0x0106, iManufacturer 1, iProduct 2, iSerialNumber 4,
    // bNumConfigurations 1
    " DEVICE  bcdUSB=0200 bDeviceClass=0x00",
    " bDeviceSubClass=0x00 bDeviceProtocol=0x00 bMaxPacketSize0=0x40",
    " idVendor=0x1d50 idProduct=0x6089 bcdDevice=0106",
    " iManufacturer=1 iProduct=2 iSerialNumber=4",
    " bNumConfigurations=1",
};
const Lines HACKRF_CONFIGURATION = {
    // tshark: wTotalLength 32, bNumInterfaces 1, bConfigurationValue 1, iConfiguration 3,
    // bmAttributes 0x80 (bus-powered, no remote wakeup), bMaxPower 250 (500mA)
    " CONFIGURATION  wTotalLength=32 bNumInterfaces=1",
    " bConfigurationValue=1 iConfiguration=3",
    " bmAttributes=0x80 bMaxPower=500mA",
};
const Lines HACKRF_INTERFACE_AND_ENDPOINTS = {
    // tshark: interface 0, alternate 0, 2 endpoints, class/subclass/protocol 0xff, iInterface 0
    " INTERFACE  bInterfaceNumber=0x00 bAlternateSetting=0x00",
    " bNumEndpoints=0x02 bInterfaceClass=0xff bInterfaceSubClass=0xff",
    " bInterfaceProtocol=0xff iInterface=0",
    // tshark: bEndpointAddress 0x81 IN endpoint 1, bmAttributes 0x02 bulk, wMaxPacketSize 512
    " ENDPOINT  bEndpointAddress=0x81 (1  IN) bmAttributes=0x02 (Bulk)",
    " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00",
    // tshark: bEndpointAddress 0x02 OUT endpoint 2, bmAttributes 0x02 bulk, wMaxPacketSize 512
    " ENDPOINT  bEndpointAddress=0x02 (2 OUT) bmAttributes=0x02 (Bulk)",
    " wMaxPacketSize=0x0200 (512 bytes, ato/mf=0) bInterval=0x00",
};

Lines Join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(ShowDescriptorTest, RealDeviceEnumerationAsTsharkDecodesIt) {
    const CaptureCase cases[] = {
        {"15, 18", "c3 80 06 00 01 00 00 40 00 dd 94",
         "4b 12 01 00 02 00 00 00 40 50 1d 89 60 06 01 01 02 04 01 cd b1",
         Join({{"GET_DESCRIPTOR DEVICE, idx=0, lang=0000, len=64"}, HACKRF_DEVICE})},
        // tshark: SET ADDRESS 29; the status stage's DATA1 is empty.
        {"639, 644", "c3 00 05 1d 00 00 00 00 00 e9 79", "4b 00 00", {"SET_ADDRESS 29"}},
        {"807, 810", "c3 80 06 00 01 00 00 12 00 e0 f4",
         "4b 12 01 00 02 00 00 00 40 50 1d 89 60 06 01 01 02 04 01 cd b1",
         Join({{"GET_DESCRIPTOR DEVICE, idx=0, lang=0000, len=18"}, HACKRF_DEVICE})},
        {"816, 822", "c3 80 06 00 02 00 00 09 00 ae 04", "4b 09 02 20 00 01 01 03 80 fa 12 fb",
         Join({{"GET_DESCRIPTOR CONFIGURATION, idx=0, lang=0000, len=9"}, HACKRF_CONFIGURATION})},
        {"828, 831", "c3 80 06 00 02 00 00 20 00 b1 94",
         "4b 09 02 20 00 01 01 03 80 fa 09 04 00 00 02 ff ff ff 00 07 05 81 02 00 02 00 07 05 02"
         " 02 00 02 00 ea 86",
         Join({{"GET_DESCRIPTOR CONFIGURATION, idx=0, lang=0000, len=32"},
               HACKRF_CONFIGURATION,
               HACKRF_INTERFACE_AND_ENDPOINTS})},
        // tshark: wLANGID 0x0409, English (United States)
        {"837, 840",
         "c3 80 06 00 03 00 00 ff 00 d4 64",
         "4b 04 03 09 04 09 78",
         {"GET_DESCRIPTOR STRING, idx=0, lang=0000, len=255", " STRING Language IDs: 0409"}},
        // tshark: bString of index 2
        {"847, 850",
         "c3 80 06 02 03 09 04 ff 00 97 db",
         "4b 16 03 48 00 61 00 63 00 6b 00 52 00 46 00 20 00 4f 00 6e 00 65 00 22 a5",
         {"GET_DESCRIPTOR STRING, idx=2, lang=0409, len=255", " STRING \"HackRF One\""}},
        // tshark: bString of index 1
        {"856, 861",
         "c3 80 06 01 03 09 04 ff 00 97 e8",
         "4b 28 03 47 00 72 00 65 00 61 00 74 00 20 00 53 00 63 00 6f 00 74 00 74 00 20 00 47 00"
         " 61 00 64 00 67 00 65 00 74 00 73 00 ea 39",
         {"GET_DESCRIPTOR STRING, idx=1, lang=0409, len=255", " STRING \"Great Scott Gadgets\""}},
        // The serial number: tshark reassembles bLength 66 from frames 870 (64 bytes) and 873;
        // a transfer record keeps only the first data packet, so the descriptor is partial.
        {"867, 870",
         "c3 80 06 04 03 09 04 ff 00 97 bd",
         "4b 42 03 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00 30 00"
         " 30 00 30 00 30 00 33 00 32 00 35 00 38 00 36 00 36 00 65 00 36 00 32 00 31 00 35 00"
         " 63 00 34 00 30 00 32 00 f6 28",
         {"GET_DESCRIPTOR STRING, idx=4, lang=0409, len=255", "  R:len=66 type=STRING"}},
        // tshark: SET CONFIGURATION 1
        {"885, 890", "c3 00 09 01 00 00 00 00 00 27 25", "4b 00 00", {"SET_CONFIGURATION 1"}},
        // tshark: bString of index 3
        {"893, 896",
         "c3 80 06 03 03 09 04 ff 00 96 0a",
         "4b 18 03 54 00 72 00 61 00 6e 00 73 00 63 00 65 00 69 00 76 00 65 00 72 00 28 ce",
         {"GET_DESCRIPTOR STRING, idx=3, lang=0409, len=255", " STRING \"Transceiver\""}},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.frames);
        TransferRecord                  r;
        const std::vector<std::uint8_t> setup  = Hex(c.setup);
        const std::vector<std::uint8_t> answer = Payload(c.answer);
        std::memset(&r, STALE, sizeof r);
        r.flags       = SETUP_CAPTURED;
        r.pid         = 0x2D;
        r.setupLength = static_cast<std::uint8_t>(setup.size() - 1);
        std::copy(setup.begin() + 1, setup.end(), r.setup);
        r.responseLength = static_cast<std::uint16_t>(answer.size());
        std::copy(answer.begin(), answer.end(), r.response);
        EXPECT_EQ(List(r).lines, c.listing);
    }
}

}  // namespace
