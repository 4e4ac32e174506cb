// The ticket service client's refusals, copy-back rule, lifecycle, argument passing and the calls
// that send nothing.
#include "es_client_harness.h"

namespace estest {
namespace {

// Fixture for the single tests below; the table-driven ones build their own classes on EsTest with
// a parameter. Tests reach the simulator, the fake service and the guest buffers through `h`.
class EsFixture : public EsTest<::testing::Test> {};

// ---- Refusals: the library's own codes, nothing sent, nothing written ----

struct RefusalRow {
    // Becomes the last part of the gtest name, so no two rows may share it, and it may hold
    // letters, digits and underscores but no spaces or signs.
    std::string name;
    std::string fn;
    // In the order the guest function takes them, one entry per register or stack word. Buffers
    // are given by number, because their guest addresses belong to the fixture, which does not
    // exist yet when the table is built.
    std::vector<Arg> args;
    // Poked into guest memory after the library is opened and before the call, to fill the count
    // fields, cells and ticket flags that decide which check the call reaches.
    std::vector<Bytes> setup;
    // kInvalid for bad arguments, kUnsupported for an option or mode the library turns down.
    int32_t result;
};

// gtest prints a parameter through this; without it a failure would show a dump of the struct's
// bytes.
std::ostream &operator<<(std::ostream &os, const RefusalRow &r) { return os << r.name; }

// A good argument list with the arguments at the given indices replaced.
std::vector<Arg> replaced(std::vector<Arg> a, std::initializer_list<std::pair<size_t, Arg>> changes) {
    // at() throws on an index past the end, so a mistyped index fails loudly instead of writing
    // outside the list. The list came in by value, so the caller's stays as it was.
    for (const auto &c : changes) a.at(c.first) = c.second;
    return a;
}

// Argument lists of the Di verify requests: chain, length, CRL, length, ticket or view, TMD,
// TMD length, output-word cell, hash list.
std::vector<Arg> diArgs(std::initializer_list<std::pair<size_t, Arg>> changes = {}) {
    // The change indices count from 0 in the order above: 4 is the ticket, 5 the TMD in buffer 2,
    // 6 its length. 556 is the size for two contents, 484 + 2 * 36, which matches the tmdCount(2,
    // 2) that rows poke along with this list. The CRL is absent, as null with length 0, and a call
    // with the unchanged list is accepted.
    return replaced({B(1), W(3136), Null(), W(0), B(0), B(2), W(556), Cell(), B(4)}, changes);
}

// ES_ImportBoot's arguments: in1, then five pointer and length pairs (in5 null and 0).
std::vector<Arg> bootArgs(std::initializer_list<std::pair<size_t, Arg>> changes) {
    // in1 is index 0 and each later input takes two: in2 at 1 and 2, in3 at 3 and 4, up to in6 at
    // 9 and 10. in5 is absent here, so the row that tests its alignment sets both the pointer at 7
    // and a length at 8.
    return replaced({B(0), B(1), W(1), B(2), W(1), B(3), W(1), Null(), W(0), B(4), W(1)}, changes);
}

std::vector<Arg> exportArgs(uint32_t mode, std::initializer_list<std::pair<size_t, Arg>> changes = {}) {
    // T() takes entries 0 and 1, the two words of the title ID. 3 is the unused r3, 4 and 5 are
    // the 64-bit argument 3, 6 and 8 are the buffers of arguments 4 and 6, 10 is the mode, 11 is
    // argument 9, and 12 and 13 are the output and its length.
    return replaced(args({T(), {W(0), W(0), W(0), W(0), B(6), W(0), B(7), W(0), W(mode), B(2), B(4), W(64)}}),
                    changes);
}

// A row that breaks one thing points at one check. Rows that break two fix the order of the
// checks: ImportTicketOptionAndNullTicket wants kInvalid, so the null test comes before the
// option, while ImportTitleInitMode1NullTmd wants kUnsupported, so mode 1 is turned down before
// the null test. A misaligned TMD in mode 1 gives kInvalid, so alignment is looked at before the
// mode; ES_ExportTitleInit does the same in mode 0.
std::vector<RefusalRow> refusalRows() {
    const Arg off16 = B(0, 16);  // on a 16-byte boundary, not a 32-byte one
    // Some counts make a 32-bit length wrap: 0x20000000 title IDs of 8 bytes and 0x40000000
    // content IDs of 4 bytes both come to 2^32, which is 0. A ticket extension of 2^32 - 676 added
    // to a 676-byte ticket gives 0 too. Other values sit one step off a limit: 18917 is one more
    // than 484 + 36 * 512, 483 is one less than the 484-byte header, and 555 and 557 lie on either
    // side of 556.
    return {
        {"GetDeviceIdNullCell", "ES_GetDeviceId", {Null()}, {}, kInvalid},

        {"ImportTicketNullTicket", "ES_ImportTicket", {Null(), B(1), W(3136), Null(), W(0), W(0)}, {}, kInvalid},
        {"ImportTicketNullChain", "ES_ImportTicket", {B(0), Null(), W(3136), Null(), W(0), W(0)}, {}, kInvalid},
        {"ImportTicketEmptyChain", "ES_ImportTicket", {B(0), B(1), W(0), Null(), W(0), W(0)}, {}, kInvalid},
        {"ImportTicketMisalignedTicket", "ES_ImportTicket", {off16, B(1), W(3136), Null(), W(0), W(0)}, {}, kInvalid},
        {"ImportTicketMisalignedChain", "ES_ImportTicket", {B(0), B(1, 16), W(3136), Null(), W(0), W(0)}, {},
         kInvalid},
        {"ImportTicketMisalignedCrl", "ES_ImportTicket", {B(0), B(1), W(3136), B(2, 16), W(8), W(0)}, {}, kInvalid},
        {"ImportTicketOption", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(1)}, {ticketFlag(0)},
         kUnsupported},
        {"ImportTicketOptionAndNullTicket", "ES_ImportTicket", {Null(), B(1), W(3136), Null(), W(0), W(1)}, {},
         kInvalid},
        {"ImportTicketExtensionWrapsToZero", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(0)},
         {ticketFlag(1), extension(0x100000000ull - 676)}, kInvalid},
        {"ImportTicketExtensionWraps", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(0)},
         {ticketFlag(0x80), extension(0xffffffffu)}, kInvalid},
        {"ImportTicketExtensionWrapsWithOption", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(1)},
         {ticketFlag(1), extension(0xffffffffu)}, kInvalid},

        {"ImportBootNullIn1", "ES_ImportBoot", bootArgs({{0, Null()}}), {}, kInvalid},
        {"ImportBootEmptyIn3", "ES_ImportBoot", bootArgs({{4, W(0)}}), {}, kInvalid},
        {"ImportBootNullIn4", "ES_ImportBoot", bootArgs({{5, Null()}}), {}, kInvalid},
        {"ImportBootNullIn6", "ES_ImportBoot", bootArgs({{9, Null()}}), {}, kInvalid},
        {"ImportBootEmptyIn6", "ES_ImportBoot", bootArgs({{10, W(0)}}), {}, kInvalid},
        {"ImportBootMisalignedIn5", "ES_ImportBoot", bootArgs({{7, B(5, 16)}, {8, W(4)}}), {}, kInvalid},
        {"ImportBootNullIn2", "ES_ImportBoot", bootArgs({{1, Null()}}), {}, kInvalid},
        {"ImportBootEmptyIn2", "ES_ImportBoot", bootArgs({{2, W(0)}}), {}, kInvalid},
        {"ImportBootNullIn3", "ES_ImportBoot", bootArgs({{3, Null()}}), {}, kInvalid},
        {"ImportBootEmptyIn4", "ES_ImportBoot", bootArgs({{6, W(0)}}), {}, kInvalid},
        {"ImportBootMisalignedIn1", "ES_ImportBoot", bootArgs({{0, off16}}), {}, kInvalid},
        {"ImportBootMisalignedIn2", "ES_ImportBoot", bootArgs({{1, B(1, 16)}}), {}, kInvalid},
        {"ImportBootMisalignedIn3", "ES_ImportBoot", bootArgs({{3, B(2, 16)}}), {}, kInvalid},
        {"ImportBootMisalignedIn4", "ES_ImportBoot", bootArgs({{5, B(3, 16)}}), {}, kInvalid},
        {"ImportBootMisalignedIn6", "ES_ImportBoot", bootArgs({{9, B(4, 16)}}), {}, kInvalid},

        {"ImportTitleInitMode1NullTmd", "ES_ImportTitleInit",
         {Null(), W(556), B(1), W(3136), Null(), W(0), W(1), W(1)}, {}, kUnsupported},
        {"ImportTitleInitMode1MisalignedTmd", "ES_ImportTitleInit",
         {off16, W(556), B(1), W(3136), Null(), W(0), W(1), W(1)}, {}, kInvalid},
        {"ImportTitleInitMode0NullTmd", "ES_ImportTitleInit",
         {Null(), W(556), B(1), W(3136), Null(), W(0), W(0), W(1)}, {}, kInvalid},
        {"ImportTitleInitMode0EmptyTmd", "ES_ImportTitleInit", {B(0), W(0), B(1), W(3136), Null(), W(0), W(0), W(1)},
         {}, kInvalid},
        {"ImportTitleInitMode0NullChain", "ES_ImportTitleInit",
         {B(0), W(556), Null(), W(3136), Null(), W(0), W(0), W(1)}, {}, kInvalid},
        {"ImportTitleInitMode0EmptyChain", "ES_ImportTitleInit", {B(0), W(556), B(1), W(0), Null(), W(0), W(0), W(1)},
         {}, kInvalid},
        {"ImportTitleInitMisalignedChain", "ES_ImportTitleInit",
         {B(0), W(556), B(1, 16), W(3136), Null(), W(0), W(0), W(1)}, {}, kInvalid},
        {"ImportTitleInitMisalignedCrl", "ES_ImportTitleInit",
         {B(0), W(556), B(1), W(3136), B(2, 16), W(4), W(0), W(1)}, {}, kInvalid},
        {"ImportTitleInitMode2Short", "ES_ImportTitleInit", {B(0), W(555), Null(), W(0), Null(), W(0), W(2), W(0)},
         {tmdCount(0, 2)}, kInvalid},
        {"ImportTitleInitMode2Long", "ES_ImportTitleInit", {B(0), W(557), Null(), W(0), Null(), W(0), W(2), W(0)},
         {tmdCount(0, 2)}, kInvalid},
        {"ImportTitleInitMode2NullTmd", "ES_ImportTitleInit",
         {Null(), W(556), Null(), W(0), Null(), W(0), W(2), W(0)}, {}, kInvalid},

        {"ImportContentDataNegativeFd", "ES_ImportContentData", {W(0xffffffffu), B(0), W(16)}, {}, kInvalid},
        {"ImportContentDataNullData", "ES_ImportContentData", {W(1), Null(), W(16)}, {}, kInvalid},
        {"ImportContentDataEmpty", "ES_ImportContentData", {W(1), B(0), W(0)}, {}, kInvalid},
        {"ImportContentDataMisaligned", "ES_ImportContentData", {W(1), off16, W(16)}, {}, kInvalid},
        {"ImportContentEndNegativeFd", "ES_ImportContentEnd", {W(0x80000000u)}, {}, kInvalid},

        {"LaunchTitleMisalignedView", "ES_LaunchTitle", args({T(), {B(3, 16)}}), {}, kInvalid},
        {"OpenTitleContentFileMisalignedView", "ES_OpenTitleContentFile", args({T(), {B(3, 16), W(0)}}), {},
         kInvalid},
        {"ReadContentFileNegativeFd", "ES_ReadContentFile", {W(0xffffffffu), B(4), W(16)}, {}, kInvalid},
        {"ReadContentFileEmpty", "ES_ReadContentFile", {W(1), B(4), W(0)}, {}, kInvalid},
        {"ReadContentFileNullDst", "ES_ReadContentFile", {W(1), Null(), W(16)}, {}, kInvalid},
        {"ReadContentFileMisaligned", "ES_ReadContentFile", {W(1), B(4, 16), W(16)}, {}, kInvalid},
        {"CloseContentFileNegativeFd", "ES_CloseContentFile", {W(0xffffffffu)}, {}, kInvalid},

        // Listings
        {"ListOwnedTitlesNullCellCount", "ES_ListOwnedTitles", {Null(), Null()}, {}, kInvalid},
        {"ListOwnedTitlesNullCellFill", "ES_ListOwnedTitles", {B(4), Null()}, {}, kInvalid},
        {"ListOwnedTitlesMisaligned", "ES_ListOwnedTitles", {B(4, 16), Cell()}, {cellHolds(1)}, kInvalid},
        {"ListOwnedTitlesFillOfNone", "ES_ListOwnedTitles", {B(4), Cell()}, {cellHolds(0)}, kInvalid},
        {"ListOwnedTitlesLengthWraps", "ES_ListOwnedTitles", {B(4), Cell()}, {cellHolds(0x20000000)}, kInvalid},
        {"ListTitlesOnCardNullCell", "ES_ListTitlesOnCard", {Null(), Null()}, {}, kInvalid},
        {"ListTitlesOnCardMisaligned", "ES_ListTitlesOnCard", {B(4, 16), Cell()}, {cellHolds(1)}, kInvalid},
        {"ListTitlesOnCardFillOfNone", "ES_ListTitlesOnCard", {B(4), Cell()}, {cellHolds(0)}, kInvalid},
        {"ListTitlesOnCardLengthWraps", "ES_ListTitlesOnCard", {B(4), Cell()}, {cellHolds(0xffffffffu)}, kInvalid},
        {"ListTitleContentsOnCardNullCell", "ES_ListTitleContentsOnCard", args({T(), {B(4), Null()}}), {},
         kInvalid},
        {"ListTitleContentsOnCardMisaligned", "ES_ListTitleContentsOnCard", args({T(), {B(4, 16), Cell()}}),
         {cellHolds(1)}, kInvalid},
        {"ListTitleContentsOnCardFillOfNone", "ES_ListTitleContentsOnCard", args({T(), {B(4), Cell()}}),
         {cellHolds(0)}, kInvalid},
        {"ListTitleContentsOnCardLengthWraps", "ES_ListTitleContentsOnCard", args({T(), {B(4), Cell()}}),
         {cellHolds(0x40000000)}, kInvalid},
        {"ListTmdContentsOnCardNullTmd", "ES_ListTmdContentsOnCard", {Null(), W(556), Null(), Cell()}, {},
         kInvalid},
        {"ListTmdContentsOnCardEmptyTmd", "ES_ListTmdContentsOnCard", {B(0), W(0), Null(), Cell()}, {}, kInvalid},
        {"ListTmdContentsOnCardTmdOverLimit", "ES_ListTmdContentsOnCard", {B(0), W(18917), Null(), Cell()}, {},
         kInvalid},
        {"ListTmdContentsOnCardMisalignedTmd", "ES_ListTmdContentsOnCard", {off16, W(556), Null(), Cell()}, {},
         kInvalid},
        {"ListTmdContentsOnCardNullCell", "ES_ListTmdContentsOnCard", {B(0), W(556), Null(), Null()}, {}, kInvalid},
        {"ListTmdContentsOnCardMisalignedList", "ES_ListTmdContentsOnCard", {B(0), W(556), B(4, 16), Cell()},
         {cellHolds(2)}, kInvalid},
        {"ListTmdContentsOnCardFillOfNone", "ES_ListTmdContentsOnCard", {B(0), W(556), B(4), Cell()}, {cellHolds(0)},
         kInvalid},
        {"ListTmdContentsOnCardLengthWraps", "ES_ListTmdContentsOnCard", {B(0), W(556), B(4), Cell()},
         {cellHolds(0x40000001)}, kInvalid},
        {"ListSharedContentsNullCell", "ES_ListSharedContents", {Null(), B(4)}, {}, kInvalid},
        {"ListSharedContentsMisaligned", "ES_ListSharedContents", {Cell(), B(4, 16)}, {cellHolds(1)}, kInvalid},
        {"ListSharedContentsFillOfNone", "ES_ListSharedContents", {Cell(), B(4)}, {cellHolds(0)}, kInvalid},
        {"ListSharedContentsLengthWraps", "ES_ListSharedContents", {Cell(), B(4)}, {cellHolds(0x0ccccccd)},
         kInvalid},
        {"GetTicketViewsNullCellCount", "ES_GetTicketViews", args({T(), {Null(), Null()}}), {}, kInvalid},
        {"GetTicketViewsNullCellFill", "ES_GetTicketViews", args({T(), {B(4), Null()}}), {}, kInvalid},
        {"GetTicketViewsMisaligned", "ES_GetTicketViews", args({T(), {B(4, 16), Cell()}}), {cellHolds(4)}, kInvalid},
        {"GetTicketViewsFillOfNone", "ES_GetTicketViews", args({T(), {B(4), Cell()}}), {cellHolds(0)}, kInvalid},
        {"GetTicketViewsLengthWraps", "ES_GetTicketViews", args({T(), {B(4), Cell()}}), {cellHolds(19884108)},
         kInvalid},

        // Retrieval
        {"GetTicketMisalignedView", "ES_GetTicket", {B(3, 16), B(0)}, {}, kInvalid},
        {"GetTicketMisalignedTicket", "ES_GetTicket", {B(3), off16}, {}, kInvalid},
        {"GetTicketExNullView", "ES_GetTicketEx", {Null(), Null(), Cell()}, {}, kInvalid},
        {"GetTicketExNullCell", "ES_GetTicketEx", {B(3), Null(), Null()}, {}, kInvalid},
        {"GetTicketExMisalignedView", "ES_GetTicketEx", {B(3, 16), Null(), Cell()}, {}, kInvalid},
        {"GetTicketExMisalignedTicket", "ES_GetTicketEx", {B(3), off16, Cell()}, {cellHolds(676)}, kInvalid},
        {"GetTicketExFillOfNone", "ES_GetTicketEx", {B(3), B(0), Cell()}, {cellHolds(0)}, kInvalid},
        {"GetTmdNullCell", "ES_GetTmd", args({T(), {B(0), Null()}}), {}, kInvalid},
        {"GetTmdMisaligned", "ES_GetTmd", args({T(), {off16, Cell()}}), {cellHolds(556)}, kInvalid},
        {"GetTmdFillOfNone", "ES_GetTmd", args({T(), {B(0), Cell()}}), {cellHolds(0)}, kInvalid},
        {"GetTmdViewNullCell", "ES_GetTmdView", args({T(), {Null(), Null()}}), {}, kInvalid},
        {"GetTmdViewMisaligned", "ES_GetTmdView", args({T(), {B(3, 16), Cell()}}), {cellHolds(92)}, kInvalid},
        {"GetTmdViewFillOfNone", "ES_GetTmdView", args({T(), {B(3), Cell()}}), {cellHolds(0)}, kInvalid},

        // Deletion
        {"DeleteSharedContentMisaligned", "ES_DeleteSharedContent", {B(3, 16)}, {}, kInvalid},
        {"DeleteTicketMisaligned", "ES_DeleteTicket", {B(3, 16)}, {}, kInvalid},

        // Identity and device queries
        {"GetDataDirNullPath", "ES_GetDataDir", args({T(), {Null()}}), {}, kInvalid},
        {"GetDataDirMisaligned", "ES_GetDataDir", args({T(), {B(4, 16)}}), {}, kInvalid},
        {"GetTitleIdNullCell", "ES_GetTitleId", {Null()}, {}, kInvalid},
        {"GetConsumptionMisalignedList", "ES_GetConsumption", args({T(), {B(4, 16), Cell()}}), {cellHolds(1)},
         kInvalid},
        {"GetConsumptionNullCell", "ES_GetConsumption", args({T(), {Null(), Null()}}), {}, kInvalid},
        {"GetConsumptionNullCellWithList", "ES_GetConsumption", args({T(), {B(4), Null()}}), {}, kInvalid},
        {"GetConsumptionLengthWraps", "ES_GetConsumption", args({T(), {B(4), Cell()}}), {cellHolds(0x20000000)},
         kInvalid},
        {"GetDeviceCertNull", "ES_GetDeviceCert", {Null()}, {}, kInvalid},
        {"GetDeviceCertOn32Not64", "ES_GetDeviceCert", {B(4, 32)}, {}, kInvalid},

        // Di requests
        {"DiVerifyNullChain", "ES_DiVerify", diArgs({{0, Null()}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyEmptyChain", "ES_DiVerify", diArgs({{1, W(0)}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyNullTicket", "ES_DiVerify", diArgs({{4, Null()}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyNullTmd", "ES_DiVerify", diArgs({{5, Null()}}), {}, kInvalid},
        {"DiVerifyEmptyTmd", "ES_DiVerify", diArgs({{6, W(0)}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyNullOutWord", "ES_DiVerify", diArgs({{7, Null()}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyNullHashList", "ES_DiVerify", diArgs({{8, Null()}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyMisalignedChain", "ES_DiVerify", diArgs({{0, B(1, 16)}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyMisalignedCrl", "ES_DiVerify", diArgs({{2, B(6, 16)}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyMisalignedTicket", "ES_DiVerify", diArgs({{4, off16}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyMisalignedTmd", "ES_DiVerify", diArgs({{5, B(2, 16)}}), {}, kInvalid},
        {"DiVerifyMisalignedHashList", "ES_DiVerify", diArgs({{8, B(4, 16)}}), {tmdCount(2, 2)}, kInvalid},
        // Shorter than its header: the content count would be read past the TMD.
        {"DiVerifyTmdBelowHeader", "ES_DiVerify", diArgs({{6, W(483)}}), {tmdCount(2, 2)}, kInvalid},
        {"DiVerifyWithTicketViewNullView", "ES_DiVerifyWithTicketView", diArgs({{4, Null()}}), {tmdCount(2, 2)},
         kInvalid},
        {"DiVerifyWithTicketViewMisalignedView", "ES_DiVerifyWithTicketView", diArgs({{4, B(3, 16)}}), {tmdCount(2, 2)},
         kInvalid},
        {"DiVerifyWithTicketViewNullOutWord", "ES_DiVerifyWithTicketView", diArgs({{7, Null()}}), {tmdCount(2, 2)},
         kInvalid},
        {"DiVerifyWithTicketViewTmdBelowHeader", "ES_DiVerifyWithTicketView", diArgs({{6, W(483)}}), {tmdCount(2, 2)},
         kInvalid},
        {"DiGetTicketViewNullView", "ES_DiGetTicketView", {B(0), Null()}, {}, kInvalid},
        {"DiGetTicketViewMisalignedTicket", "ES_DiGetTicketView", {off16, B(3)}, {}, kInvalid},
        {"DiGetTicketViewMisalignedView", "ES_DiGetTicketView", {B(0), B(3, 16)}, {}, kInvalid},
        {"DiGetTmdNullCell", "ES_DiGetTmd", {Null(), Null()}, {}, kInvalid},
        {"DiGetTmdMisaligned", "ES_DiGetTmd", {off16, Cell()}, {cellHolds(556)}, kInvalid},
        {"DiGetTmdFillOfNone", "ES_DiGetTmd", {B(0), Cell()}, {cellHolds(0)}, kInvalid},
        {"DiGetTmdViewTmdOverLimit", "ES_DiGetTmdView", {B(2), W(18917), Null(), Cell()}, {}, kInvalid},
        {"DiGetTmdViewNullTmdWithLength", "ES_DiGetTmdView", {Null(), W(4), Null(), Cell()}, {}, kInvalid},
        {"DiGetTmdViewTmdWithoutLength", "ES_DiGetTmdView", {B(2), W(0), Null(), Cell()}, {}, kInvalid},
        {"DiGetTmdViewNullCell", "ES_DiGetTmdView", {B(2), W(556), Null(), Null()}, {}, kInvalid},
        {"DiGetTmdViewMisalignedTmd", "ES_DiGetTmdView", {B(2, 16), W(556), Null(), Cell()}, {}, kInvalid},
        {"DiGetTmdViewMisalignedView", "ES_DiGetTmdView", {B(2), W(556), B(3, 16), Cell()}, {cellHolds(92)},
         kInvalid},
        {"DiGetTmdViewFillOfNone", "ES_DiGetTmdView", {B(2), W(556), B(3), Cell()}, {cellHolds(0)}, kInvalid},

        // Export
        {"ExportTitleInitMode0", "ES_ExportTitleInit", exportArgs(0), {}, kUnsupported},
        {"ExportTitleInitMode0MisalignedArg9", "ES_ExportTitleInit", exportArgs(0, {{11, B(2, 16)}}), {}, kInvalid},
        {"ExportTitleInitMisalignedArg4", "ES_ExportTitleInit", exportArgs(2, {{6, B(6, 16)}}), {}, kInvalid},
        {"ExportTitleInitMisalignedArg6", "ES_ExportTitleInit", exportArgs(2, {{8, B(7, 16)}}), {}, kInvalid},
        {"ExportTitleInitMisalignedOutput", "ES_ExportTitleInit", exportArgs(2, {{12, B(4, 16)}}), {}, kInvalid},
        {"ExportContentDataNegativeFd", "ES_ExportContentData", {W(0xffffffffu), B(4), W(64)}, {}, kInvalid},
        {"ExportContentDataNullBuffer", "ES_ExportContentData", {W(0), Null(), W(64)}, {}, kInvalid},
        {"ExportContentDataEmpty", "ES_ExportContentData", {W(0), B(4), W(0)}, {}, kInvalid},
        {"ExportContentDataOn8", "ES_ExportContentData", {W(0), B(4, 8), W(64)}, {}, kInvalid},
        {"ExportContentEndNegativeFd", "ES_ExportContentEnd", {W(0xfffffffeu)}, {}, kInvalid},

        // Stream crypto
        {"SetupStreamKeyNullView", "ES_SetupStreamKey", {Null(), B(2), W(556), Cell()}, {}, kInvalid},
        {"SetupStreamKeyNullTmd", "ES_SetupStreamKey", {B(3), Null(), W(556), Cell()}, {}, kInvalid},
        {"SetupStreamKeyNullHandleCell", "ES_SetupStreamKey", {B(3), B(2), W(556), Null()}, {}, kInvalid},
        {"SetupStreamKeyEmptyTmd", "ES_SetupStreamKey", {B(3), B(2), W(0), Cell()}, {}, kInvalid},
        {"SetupStreamKeyMisalignedView", "ES_SetupStreamKey", {B(3, 16), B(2), W(556), Cell()}, {}, kInvalid},
        {"SetupStreamKeyMisalignedTmd", "ES_SetupStreamKey", {B(3), B(2, 16), W(556), Cell()}, {}, kInvalid},
        {"SetupStreamIvNull", "ES_SetupStreamIv", {W(1), Null()}, {}, kInvalid},
        {"SetupStreamIvMisaligned", "ES_SetupStreamIv", {W(1), B(6, 16)}, {}, kInvalid},

        // Priorities and signing
        {"ChangeKRNPrioritiesTooMany", "ES_ChangeKRNPriorities", {B(4), W(21)}, {}, kInvalid},
        {"ChangeKRNPrioritiesNone", "ES_ChangeKRNPriorities", {B(4), W(0)}, {}, kInvalid},
        {"ChangeKRNPrioritiesNullTable", "ES_ChangeKRNPriorities", {Null(), W(1)}, {}, kInvalid},
        {"ChangeKRNPrioritiesOn8", "ES_ChangeKRNPriorities", {B(4, 8), W(1)}, {}, kInvalid},
        {"GetMaxPrioritiesTooMany", "ES_GetMaxPriorities", {B(4), W(21)}, {}, kInvalid},
        {"GetMaxPrioritiesHugeCount", "ES_GetMaxPriorities", {B(4), W(0x20000001)}, {}, kInvalid},
        {"GetMaxPrioritiesNone", "ES_GetMaxPriorities", {B(4), W(0)}, {}, kInvalid},
        {"GetMaxPrioritiesNullTable", "ES_GetMaxPriorities", {Null(), W(1)}, {}, kInvalid},
        {"GetMaxPrioritiesOn8", "ES_GetMaxPriorities", {B(4, 8), W(1)}, {}, kInvalid},
        {"GetBoot2VersionNullCell", "ES_GetBoot2Version", {Null()}, {}, kInvalid},
        {"SignNullData", "ES_Sign", {Null(), W(4), B(3), B(4)}, {}, kInvalid},
        {"SignNullSignature", "ES_Sign", {B(0), W(4), Null(), B(4)}, {}, kInvalid},
        {"SignNullCert", "ES_Sign", {B(0), W(4), B(3), Null()}, {}, kInvalid},
        {"SignMisalignedData", "ES_Sign", {off16, W(4), B(3), B(4)}, {}, kInvalid},
        {"SignMisalignedSignature", "ES_Sign", {B(0), W(4), B(3, 16), B(4)}, {}, kInvalid},
        {"SignMisalignedCert", "ES_Sign", {B(0), W(4), B(3), B(4, 16)}, {}, kInvalid},
        {"VerifySignDataOn32Not64", "ES_VerifySign", {B(0, 32), W(4), B(3), B(1), W(3136)}, {}, kInvalid},
        {"VerifySignNullData", "ES_VerifySign", {Null(), W(4), B(3), B(1), W(3136)}, {}, kInvalid},
        {"VerifySignNullSignature", "ES_VerifySign", {B(0), W(4), Null(), B(1), W(3136)}, {}, kInvalid},
        {"VerifySignNullChain", "ES_VerifySign", {B(0), W(4), B(3), Null(), W(3136)}, {}, kInvalid},
        {"VerifySignEmptyChain", "ES_VerifySign", {B(0), W(4), B(3), B(1), W(0)}, {}, kInvalid},
        {"VerifySignMisalignedSignature", "ES_VerifySign", {B(0), W(4), B(3, 16), B(1), W(3136)}, {}, kInvalid},
        {"VerifySignMisalignedChain", "ES_VerifySign", {B(0), W(4), B(3), B(1, 16), W(3136)}, {}, kInvalid},
    };
}

class EsRefusal : public EsTest<::testing::TestWithParam<RefusalRow>> {};

// Runs one row, then compares three things with their state before the call: the number of kernel
// calls, the library's request area and the buffers.
TEST_P(EsRefusal, NothingSentNothingWritten) {
    const RefusalRow &row = GetParam();
    // Needed because a closed library answers kInvalid as well, which would let the kInvalid rows
    // pass without their check being reached.
    ASSERT_EQ(h.openLibrary(), 0);
    for (const Bytes &b : row.setup) h.poke(b);
    // Done after the library is open, just before the call, so that a write into the area shows up
    // against a uniform pattern.
    h.sim.memory().fill(h.area(), kAreaFill, kAreaSize);
    // What the buffers hold now is what they must still hold afterwards.
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t b : h.buffers) before.push_back(h.peek(b, kBufferSize));
    // Opening the library has already made a kernel call, so the count starts from here and not
    // from 0.
    const size_t firstCall = h.sim.calls().size();

    EXPECT_EQ(h.invoke(row.fn, row.args), row.result);

    EXPECT_EQ(h.sim.calls().size(), firstCall) << "a kernel call was made";
    EXPECT_EQ(h.peek(h.area(), kAreaSize), std::vector<uint8_t>(kAreaSize, kAreaFill)) << "the area was written";
    // Compares with == inside EXPECT_TRUE, so a failure names the buffer instead of printing the
    // contents of both copies.
    for (uint32_t i = 0; i < kBufferCount; ++i)
        EXPECT_TRUE(h.peek(h.buffers[i], kBufferSize) == before[i]) << "buffer " << i << " was written";
}

INSTANTIATE_TEST_SUITE_P(Calls, EsRefusal, ::testing::ValuesIn(refusalRows()),
                         [](const auto &info) { return info.param.name; });

// A TMD given with a length below its header is refused before its content count, at offset 478,
// is read: here the 32-byte TMD ends where mapped memory ends.
TEST_F(EsFixture, ShortTmdIsRefusedWithoutReadingPastIt) {
    constexpr uint32_t kEdgePage = 0x40000000;
    ASSERT_TRUE(h.sim.memory().map(kEdgePage, 0x1000, "edge"));
    // This is 0x40000fe0, a multiple of 32, so the address passes the alignment check and the
    // length is what is wrong with the TMD. The content count would lie at 0x400011be, past the
    // page's end at 0x40001000.
    const uint32_t tmd = kEdgePage + 0x1000 - 32;
    // Guards the premise: if something were mapped behind the page, a stray read would succeed and
    // go unnoticed.
    ASSERT_FALSE(h.sim.memory().valid(tmd + 478, 2));
    ASSERT_EQ(h.openLibrary(), 0);
    // A marker in the output cell, compared at the end to show that the refused calls left it
    // alone.
    h.poke(cellHolds(0x11111111));
    const size_t firstCall = h.sim.calls().size();

    // The TMD goes in as a raw address with W, since it lies in none of the numbered buffers. Its
    // length of 32 is below 484, so each of the three calls has to stop there.
    EXPECT_EQ(h.invoke("ES_DiVerify", diArgs({{5, W(tmd)}, {6, W(32)}})), kInvalid);
    EXPECT_EQ(h.invoke("ES_DiVerifyWithTicketView", diArgs({{4, B(3)}, {5, W(tmd)}, {6, W(32)}})), kInvalid);
    EXPECT_EQ(h.invoke("ES_ImportTitleInit", {W(tmd), W(32), Null(), W(0), Null(), W(0), W(2), W(0)}), kInvalid);

    EXPECT_EQ(h.sim.calls().size(), firstCall);
    EXPECT_EQ(h.cell(), be32(0x11111111));
}

// ---- Copy-back: a slot's answer reaches the caller's cell on result 0 only ----

struct CopyBackRow {
    std::string name;
    std::string fn;
    std::vector<Arg> args;
    std::vector<Bytes> setup;
    // Counted over the whole request, inputs included: in ES_DiVerify the TMD is vector 3, the
    // output word 4 and the hash list 5.
    size_t slotVector;               // index of the answer's output vector
    std::vector<uint8_t> answer;     // what the service writes there
    // Set for ES_GetConsumption alone, which hands back its count even when the request fails.
    bool always = false;             // copied whatever the result
};

std::ostream &operator<<(std::ostream &os, const CopyBackRow &r) { return os << r.name; }

// Rows for calls that answer through the caller's cell. Where the list or buffer is null, the call
// asks for the count or size alone. ES_GetConsumption appears twice, since its count stays in
// vector 2 with a list and without one.
std::vector<CopyBackRow> copyBackRows() {
    // Four different bytes, so a copy in the wrong order or from the wrong offset does not compare
    // equal.
    const std::vector<uint8_t> word = be32(0x01020304);
    return {
        {"GetDeviceId", "ES_GetDeviceId", {Cell()}, {}, 0, word},
        {"GetTitleId", "ES_GetTitleId", {Cell()}, {}, 0, titleBytes()},
        {"GetBoot2Version", "ES_GetBoot2Version", {Cell()}, {}, 0, word},
        {"SetupStreamKey", "ES_SetupStreamKey", {B(3), B(2), W(556), Cell()}, {}, 2, word},
        {"DiVerify", "ES_DiVerify", diArgs(), {tmdCount(2, 2)}, 4, word},
        {"DiVerifyWithTicketView", "ES_DiVerifyWithTicketView", diArgs({{4, B(3)}}), {tmdCount(2, 2)}, 4, word},
        {"ListOwnedTitles", "ES_ListOwnedTitles", {Null(), Cell()}, {}, 0, word},
        {"ListTitlesOnCard", "ES_ListTitlesOnCard", {Null(), Cell()}, {}, 0, word},
        {"ListTitleContentsOnCard", "ES_ListTitleContentsOnCard", args({T(), {Null(), Cell()}}), {}, 1, word},
        {"ListTmdContentsOnCard", "ES_ListTmdContentsOnCard", {B(0), W(556), Null(), Cell()}, {}, 1, word},
        {"ListSharedContents", "ES_ListSharedContents", {Cell(), Null()}, {}, 0, word},
        {"GetTicketViews", "ES_GetTicketViews", args({T(), {Null(), Cell()}}), {}, 1, word},
        {"GetTicketEx", "ES_GetTicketEx", {B(3), Null(), Cell()}, {}, 1, word},
        {"GetTmd", "ES_GetTmd", args({T(), {Null(), Cell()}}), {}, 1, word},
        {"GetTmdView", "ES_GetTmdView", args({T(), {Null(), Cell()}}), {}, 1, word},
        {"DiGetTmd", "ES_DiGetTmd", {Null(), Cell()}, {}, 0, word},
        {"DiGetTmdView", "ES_DiGetTmdView", {Null(), W(0), Null(), Cell()}, {}, 1, word},
        {"GetConsumptionCount", "ES_GetConsumption", args({T(), {Null(), Cell()}}), {}, 2, word, true},
        {"GetConsumptionList", "ES_GetConsumption", args({T(), {B(4), Cell()}}), {cellHolds(5)}, 2, word, true},
    };
}

class EsCopyBack : public EsTest<::testing::TestWithParam<std::tuple<CopyBackRow, int32_t>>> {};

TEST_P(EsCopyBack, CellWrittenOnlyOnZero) {
    const CopyBackRow &row = std::get<0>(GetParam());
    const int32_t result = std::get<1>(GetParam());
    ASSERT_EQ(h.openLibrary(), 0);
    for (const Bytes &b : row.setup) h.poke(b);
    // Taken over the answer's length, 8 bytes for ES_GetTitleId and 4 in the other rows, and after
    // the setup, which may have filled the cell.
    std::vector<uint8_t> before = h.cell(uint32_t(row.answer.size()));
    // The fake writes the answer into the slot whatever the result is, so whether it reaches the
    // cell depends on the library alone.
    h.fake->script.push_back({result, {{row.slotVector, row.answer}}});

    EXPECT_EQ(h.invoke(row.fn, row.args), result);
    // Shows that the request was sent; a refused call would leave the cell unchanged too and could
    // pass for a proper non-zero case.
    ASSERT_EQ(h.fake->transfers().size(), 1u);

    std::vector<uint8_t> cell = h.cell(uint32_t(row.answer.size()));
    // A positive result is no success here: 1 leaves the cell as it was, the same as -1000.
    if (result == 0 || row.always)
        EXPECT_EQ(hexBytes(cell), hexBytes(row.answer));
    else
        EXPECT_EQ(hexBytes(cell), hexBytes(before));
}

// Combine() pairs each row with each of the three service results, so 19 rows make 57 tests.
INSTANTIATE_TEST_SUITE_P(Calls, EsCopyBack,
                         ::testing::Combine(::testing::ValuesIn(copyBackRows()), ::testing::Values(0, 1, -1000)),
                         [](const auto &info) {
                             // gtest accepts no minus sign in a name, so the result is spelled
                             // out: the ES_GetTmd row with -1000 is GetTmd_Minus1000.
                             int32_t r = std::get<1>(info.param);
                             return std::get<0>(info.param).name + (r == 0 ? "_Zero" : r > 0 ? "_Plus1" : "_Minus1000");
                         });

// A failed consumption request that writes nothing still leaves the count slot's word in the cell:
// the count that was sent.
TEST_F(EsFixture, ConsumptionCellTakesTheSentCountWhenTheServiceWritesNothing) {
    ASSERT_EQ(h.openLibrary(), 0);
    h.poke(cellHolds(5));
    // With an empty write list the fake returns -1000 and leaves the count slot as it was sent,
    // holding the 5 from the cell.
    h.fake->script.push_back({-1000, {}});
    EXPECT_EQ(h.invoke("ES_GetConsumption", args({T(), {B(4), Cell()}})), -1000);
    EXPECT_EQ(h.cell(), be32(5));
}

// ---- Lifecycle ----

TEST_F(EsFixture, InitLibOpensTheServiceOnceAndHandleZeroCountsAsOpen) {
    EXPECT_EQ(h.esFd(), -1);
    EXPECT_EQ(h.openLibrary(), 0);
    ASSERT_EQ(h.fake->requests.size(), 1u);
    EXPECT_EQ(h.fake->requests[0].kind, vrdtest::RecordedRequest::Open);
    EXPECT_EQ(h.fake->requests[0].path, "/dev/es");
    EXPECT_EQ(h.fake->requests[0].mode, 0u);
    EXPECT_EQ(h.esFd(), 0);  // the kernel's first descriptor

    // Counted again after the first open, so that the second one has to add nothing.
    const size_t first = h.sim.calls().size();
    EXPECT_EQ(h.openLibrary(), 0);
    EXPECT_EQ(h.sim.calls().size(), first) << "the second ES_InitLib made a kernel call";

    // With handle 0 in place, a library that took 0 for closed would refuse this call. It has no
    // arguments that could be at fault, and the first argument of the kernel call shows which
    // handle was used.
    EXPECT_EQ(h.invoke("ES_ImportTitleDone", {}), 0);
    auto sent = h.callsSince(first, krnsim::CALL_KRN_Ioctlv);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args[0], 0u);
}

TEST_F(EsFixture, FailedOpenLeavesTheLibraryClosedAndIsRetried) {
    // The fault hits the first KRN_Open alone, so the retry further down reaches the kernel's own
    // open.
    ASSERT_TRUE(h.sim.injectFault("KRN_Open", -6, 1));
    EXPECT_EQ(h.openLibrary(), -6);
    // The handle keeps the negative error code, and -6 counts as closed just as -1 does.
    EXPECT_EQ(h.esFd(), -6);

    h.poke(cellHolds(0x11111111));
    const size_t first = h.sim.calls().size();
    // One call with an output cell and one without arguments: both are refused before a kernel
    // call, and the cell keeps its marker.
    EXPECT_EQ(h.invoke("ES_GetDeviceId", {Cell()}), kInvalid);
    EXPECT_EQ(h.invoke("ES_ImportTitleDone", {}), kInvalid);
    EXPECT_EQ(h.sim.calls().size(), first);
    EXPECT_EQ(h.cell(), be32(0x11111111));

    EXPECT_EQ(h.openLibrary(), 0);
    EXPECT_GE(h.esFd(), 0);
    // The answer for vector 0, to show a full request and its copy-back working on the handle from
    // the retry.
    h.fake->script.push_back({0, {{0, be32(0x99)}}});
    EXPECT_EQ(h.invoke("ES_GetDeviceId", {Cell()}), 0);
    EXPECT_EQ(h.cell(), be32(0x99));
}

TEST_F(EsFixture, CloseLib) {
    // Takes descriptor 0 so that the library gets 1. The handle checked below then differs from a
    // zero that a wrong register or an unset value could supply.
    ASSERT_TRUE(h.occupyFirstDescriptor());
    // Closed: nothing to do.
    size_t first = h.sim.calls().size();
    EXPECT_EQ(h.invoke("ES_CloseLib", {}), 0);
    EXPECT_EQ(h.sim.calls().size(), first);

    // Open, then closed for good: later requests are refused.
    ASSERT_EQ(h.openLibrary(), 0);
    ASSERT_EQ(h.esFd(), 1);
    EXPECT_EQ(h.invoke("ES_CloseLib", {}), 0);
    // The span from `first` also holds the open, so the list is filtered to KRN_Close; one entry
    // with handle 1 is expected.
    auto closes = h.callsSince(first, krnsim::CALL_KRN_Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].args[0], 1u);
    // Back to -1, so the refusal below comes from the library itself and not from a request on a
    // stale descriptor.
    EXPECT_EQ(h.esFd(), -1);
    first = h.sim.calls().size();
    EXPECT_EQ(h.invoke("ES_ImportTitleDone", {}), kInvalid);
    EXPECT_EQ(h.sim.calls().size(), first);
}

TEST_F(EsFixture, FailedCloseKeepsTheHandle) {
    ASSERT_TRUE(h.occupyFirstDescriptor());
    ASSERT_EQ(h.openLibrary(), 0);
    const int32_t fd = h.esFd();
    ASSERT_EQ(fd, 1);
    // The injected result replaces the call, so the kernel does not close the descriptor and it
    // stays usable.
    ASSERT_TRUE(h.sim.injectFault("KRN_Close", -4, 1));
    EXPECT_EQ(h.invoke("ES_CloseLib", {}), -4);
    // Dropping the handle here would leave an open descriptor that the library could no longer
    // close.
    EXPECT_EQ(h.esFd(), fd);

    const size_t first = h.sim.calls().size();
    // Shows that the kept handle still works: the request goes out on it and succeeds.
    EXPECT_EQ(h.invoke("ES_ImportTitleDone", {}), 0);
    auto sent = h.callsSince(first, krnsim::CALL_KRN_Ioctlv);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(int32_t(sent[0].args[0]), fd);
}

// Each call reads __esBuf afresh: one request on the library's area, the next on a heap block.
TEST_F(EsFixture, NewAreaTakesEffectAtTheNextCall) {
    ASSERT_EQ(h.openLibrary(), 0);
    // Sends the title ID alone, which the library puts in the first 8 bytes of its area.
    EXPECT_EQ(h.invoke("ES_DeleteTitle", T()), 0);
    EXPECT_EQ(h.peek(h.internalArea, 8), titleBytes());
    // No ES_InitLib follows, so the next request has to pick up the new area by itself.
    h.useHeapArea();
    EXPECT_EQ(h.invoke("ES_DeleteContent", args({T(), {W(9)}})), 0);
    auto sent = h.callsSince(0, krnsim::CALL_KRN_Ioctlv);
    ASSERT_EQ(sent.size(), 2u);
    // The fifth argument of KRN_Ioctlv is the vector table. It lies at a fixed offset in the area,
    // so its address tells which area a request was built in.
    EXPECT_EQ(sent[0].args[4], h.internalArea + kVectorsOffset);
    EXPECT_EQ(sent[1].args[4], h.heapArea + kVectorsOffset);
    // The content ID goes into the second slot, 32 bytes on. The old area still has zeros there,
    // since ES_DeleteTitle filled just the first slot, so the second request did not touch it.
    EXPECT_EQ(h.peek(h.heapArea + 32, 4), be32(9));
    EXPECT_EQ(h.peek(h.internalArea + 32, 4), std::vector<uint8_t>(4, 0));
}

// ---- Argument passing (AAPCS, big-endian) ----

// A 64-bit argument in a register pair carries its high word in the lower register.
TEST_F(EsFixture, TitleIdInRegisterPairHighWordFirst) {
    ASSERT_EQ(h.openLibrary(), 0);
    EXPECT_EQ(h.invoke("ES_LaunchTitle", args({T(), {B(3)}})), 0);
    EXPECT_EQ(h.invoke("ES_ImportContentBegin", args({T(), {W(0xabcd)}})), 0);
    auto sent = h.fake->transfers();
    ASSERT_EQ(sent.size(), 2u);
    // Compared as the bytes the service sees; with the two words swapped, the last four would come
    // first.
    for (const auto &req : sent) EXPECT_EQ(hexBytes(req.vectors[0].bytes), hexBytes(titleBytes()));
    // The view is passed on by its address, the content ID by value through a slot, so one is
    // checked by address and the other by its bytes.
    EXPECT_EQ(sent[0].vectors[1].addr, h.buffers[3]);      // r2
    EXPECT_EQ(sent[1].vectors[1].bytes, be32(0xabcd));     // r2
}

// Arguments past the fourth come from the stack, in order.
TEST_F(EsFixture, ArgumentsPastTheFourthOnTheStack) {
    ASSERT_EQ(h.openLibrary(), 0);
    // Three contents make the hash list 3 * 20 = 60 bytes, checked in vector 5 below. The TMD
    // length of 600 leaves room for 484 + 3 * 36 = 592.
    h.poke(tmdCount(2, 3));
    // The five lengths differ, so an argument read from the wrong place shows in a vector's
    // length. r0 to r3 take in1, in2 with its length and the in3 pointer; the rest lie on the
    // stack.
    EXPECT_EQ(h.invoke("ES_ImportBoot", {B(0), B(1), W(1), B(2), W(2), B(3), W(3), B(6), W(5), B(4), W(6)}), 0);
    EXPECT_EQ(h.invoke("ES_DiVerify", {B(1), W(7), Null(), W(0), B(0), B(2), W(600), Cell(), B(4)}), 0);
    // The fifth argument, the output buffer, is the one on the stack; it has no length of its own
    // and gets the input's 32.
    EXPECT_EQ(h.invoke("ES_Decrypt", {W(1), B(6), B(0), W(32), B(7)}), 0);
    auto sent = h.fake->transfers();
    ASSERT_EQ(sent.size(), 3u);
    // A failed ASSERT_LT leaves just the lambda, not the test: the missing vector is reported and
    // the following checks still run.
    auto expectVector = [](const vrdtest::RecordedRequest &r, size_t i, uint32_t addr, uint32_t length) {
        ASSERT_LT(i, r.vectors.size());
        EXPECT_EQ(r.vectors[i].addr, addr) << "vector " << i;
        EXPECT_EQ(r.vectors[i].length, length) << "vector " << i;
    };
    // Vectors 4 and 5 are in5 and in6, whose pointers and lengths all come from the stack.
    expectVector(sent[0], 4, h.buffers[6], 5);
    expectVector(sent[0], 5, h.buffers[4], 6);
    expectVector(sent[1], 3, h.buffers[2], 600);
    expectVector(sent[1], 5, h.buffers[4], 60);
    expectVector(sent[2], 4, h.buffers[7], 32);
}

// ES_ExportTitleInit: the title ID in r0:r1, argument 2 in r2; the 64-bit argument 3 cannot take
// r3 alone, so r3 goes unused and the rest lie on the stack from argument 3 on.
TEST_F(EsFixture, ExportTitleInitSixtyFourBitThirdArgument) {
    ASSERT_EQ(h.openLibrary(), 0);
    // r3 and argument 3 hold values that would pass for the mode or a misaligned buffer if the
    // library read the arguments one word off.
    const std::vector<Arg> good = args({T(), {W(0x10), W(2) /* r3 */, W(2), W(0x13), B(6), W(0x15), B(7), W(0x17),
                                              W(2), B(2), B(4), W(48)}});
    // Entry 4 is the first word on the stack. sp lies on an 8-byte boundary, so the 64-bit
    // argument 3 starts right there without padding.
    EXPECT_EQ(h.invoke("ES_ExportTitleInit", good), 0);
    auto sent = h.fake->transfers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexBytes(sent[0].vectors[0].bytes), hexBytes(titleBytes()));
    // The output buffer and its length are the last two entries, 12 and 13, so a match shows that
    // the words before them were counted right.
    EXPECT_EQ(sent[0].vectors[1].addr, h.buffers[4]);
    EXPECT_EQ(sent[0].vectors[1].length, 48u);

    std::vector<Arg> wrongMode = good;
    // Entry 10 is the mode. Turning it from 2 into 0 has to change the answer, though r3 and the
    // first word of argument 3 still hold 2.
    wrongMode[10] = W(0);
    EXPECT_EQ(h.invoke("ES_ExportTitleInit", wrongMode), kUnsupported);
    std::vector<Arg> misalignedArg4 = good;
    // Entry 6 is argument 4; 16 bytes past the start of a buffer, it fails the check for a 32-byte
    // boundary.
    misalignedArg4[6] = B(6, 16);
    EXPECT_EQ(h.invoke("ES_ExportTitleInit", misalignedArg4), kInvalid);
    EXPECT_EQ(h.fake->transfers().size(), 1u);
}

// ---- Calls that send nothing ----

TEST_F(EsFixture, TmdSizeFromTheContentCount) {
    // The library stays closed: neither call needs it.
    struct Case {
        const char *fn;
        // Where the content count lies: 478 in a full TMD, 90 in a view.
        uint32_t offset;
        uint16_t count;
        uint32_t size;
    };
    // The size is 484 + 36 * count: 2 gives 556 and 512 gives 18916. 65535 gives 2359744, far
    // above the longest TMD that other calls accept, so no cap applies here. It also shows that
    // the count is read as unsigned, since -1 would give 448.
    const Case cases[] = {
        {"ES_GetTmdSize", 478, 0, 484},         {"ES_GetTmdSize", 478, 2, 556},
        {"ES_GetTmdSize", 478, 512, 18916},     {"ES_GetTmdSize", 478, 65535, 484 + 36 * 65535},
        {"ES_GetTmdSizeFromView", 90, 2, 556},  {"ES_GetTmdSizeFromView", 90, 0, 484},
    };
    for (const Case &c : cases) {
        // Reading the wrong field would find 0x7f7f, or 32639 contents, and give 1175488.
        h.sim.memory().fill(h.buffers[0], 0x7f, 600);  // the other count field holds something else
        h.poke({0, c.offset, be16(c.count)});
        EXPECT_EQ(h.invoke(c.fn, {B(0), Cell()}), 0) << c.fn;
        EXPECT_EQ(h.cell(), be32(c.size)) << c.fn << " count " << c.count;
    }
    h.poke(cellHolds(0x11111111));
    EXPECT_EQ(h.invoke("ES_GetTmdSize", {Null(), Cell()}), kInvalid);
    EXPECT_EQ(h.invoke("ES_GetTmdSizeFromView", {Null(), Cell()}), kInvalid);
    EXPECT_EQ(h.cell(), be32(0x11111111));
    // Nothing at all is recorded, not even an open, since this test does not open the library.
    EXPECT_TRUE(h.sim.calls().empty());
}

TEST_F(EsFixture, SetupStreamIvFromTheContentIndex) {
    struct Case {
        uint32_t index;
        uint8_t high, low;
    };
    // 1 and 256 tell the byte order apart: the index goes in high byte first, so they give 00 01
    // and 01 00. The buffer is the same each time and 0 comes after 256, so its zero bytes must
    // really be written over the 01 left there. 0xfffe fills both bytes.
    for (const Case c : {Case{1, 0x00, 0x01}, Case{256, 0x01, 0x00}, Case{0, 0, 0}, Case{0xfffe, 0xff, 0xfe}}) {
        EXPECT_EQ(h.invoke("ES_SetupStreamIv", {W(c.index), B(6)}), 0);
        // Twice the IV's length, to see the 16 bytes behind it as well.
        std::vector<uint8_t> iv = h.peek(h.buffers[6], 32);
        std::vector<uint8_t> expected(16, 0x00);  // the fill of every fresh IV
        expected[0] = c.high;
        expected[1] = c.low;
        expected.resize(32, kBufferFill);         // nothing past the 16 bytes
        EXPECT_EQ(hexBytes(iv), hexBytes(expected)) << "index " << c.index;
    }
    // The IV is built inside the guest library alone, without an open or a request.
    EXPECT_TRUE(h.sim.calls().empty());
}

}  // namespace
}  // namespace estest
