// Request layouts of the ticket service client: one row per call and phase, each run on the
// library's own request area and on a heap block that __esBuf points at.
#include "es_client_harness.h"

#include <algorithm>

namespace estest {
namespace {

struct LayoutRow {
    std::string name;
    std::string fn;
    std::vector<Arg> args;
    std::vector<Bytes> setup;         // written into buffers before the call
    uint32_t command;
    uint32_t inputs, outputs;
    std::vector<Vec> vectors;         // inputs, then outputs
    vrdtest::ScriptedAnswer answer;   // what the fake writes and returns
    int32_t result;                   // what the call returns
    std::vector<Bytes> after = {};    // buffer bytes after the call (cells, mostly)
    bool nullArray = false;           // the vector array address is 0
};

std::ostream &operator<<(std::ostream &os, const LayoutRow &r) { return os << r.name; }

vrdtest::ScriptedAnswer answer(int32_t result, std::vector<std::pair<size_t, std::vector<uint8_t>>> outputs = {}) {
    return vrdtest::ScriptedAnswer{result, std::move(outputs)};
}

// A fill phase whose service also writes a new count into the count slot (vector `countVector`):
// the caller's cell must keep the count it sent.
vrdtest::ScriptedAnswer fillAnswer(size_t countVector) { return answer(0, {{countVector, be32(0x0badf111)}}); }

Vec slotTitle() { return {S(0), 8, titleBytes()}; }
// An output slot that the library must not write before the request: it still holds the area's fill.
Vec slotUnwritten(uint32_t offset, uint32_t length) { return {S(offset), length, std::vector<uint8_t>(length, kAreaFill)}; }

// Buffers: 0 ticket/TMD/data, 1 chain, 2 TMD or CRL, 3 view, 4 list/output, 5 cells, 6 IV, 7 spare.
std::vector<LayoutRow> rows() {
    return {
        // Frame
        {"GetDeviceId", "ES_GetDeviceId", {Cell()}, {}, 7, 0, 1, {{S(0), 4}},
         answer(0, {{0, be32(0x12345678)}}), 0, {cellHolds(0x12345678)}},

        // Import
        {"ImportTicket", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(0)}, {ticketFlag(0)}, 1, 3, 0,
         {{B(0), 676}, {B(1), 3136}, {Null(), 0}}, answer(0), 0},
        {"ImportTicketExtended", "ES_ImportTicket", {B(0), B(1), W(3136), B(2), W(64), W(0)},
         {ticketFlag(1), extension(40)}, 1, 3, 0, {{B(0), 716}, {B(1), 3136}, {B(2), 64}}, answer(0), 0},
        {"ImportTicketLongestExtension", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(0)},
         {ticketFlag(1), extension(0xffffffffu - 676)}, 1, 3, 0,
         {{B(0), 0xffffffffu}, {B(1), 3136}, {Null(), 0}}, answer(0), -4 /* the kernel's: no such memory */},
        // The revocation list's length goes out unchanged, even with no list.
        {"ImportTicketOtherChainAndCrlLengths", "ES_ImportTicket", {B(0), B(1), W(1000), Null(), W(48), W(0)},
         {ticketFlag(0)}, 1, 3, 0, {{B(0), 676}, {B(1), 1000}, {Null(), 48}}, answer(0), -4 /* the kernel's */},
        {"ImportBoot", "ES_ImportBoot",
         {B(0), B(1), W(10), B(2), W(20), B(3), W(30), Null(), W(0), B(4), W(40)}, {}, 31, 6, 0,
         {{B(0), 676}, {B(1), 10}, {B(2), 20}, {B(3), 30}, {Null(), 0}, {B(4), 40}}, answer(0), 0},
        {"ImportTitleInitMode0", "ES_ImportTitleInit",
         {B(0), W(556), B(1), W(3136), Null(), W(0), W(0), W(1)}, {}, 2, 4, 0,
         {{B(0), 556}, {B(1), 3136}, {Null(), 0}, {S(0), 4, be32(1)}}, answer(0), 0},
        {"ImportTitleInitMode0WithCrl", "ES_ImportTitleInit",
         {B(0), W(556), B(1), W(3136), B(2), W(64), W(0), W(1)}, {}, 2, 4, 0,
         {{B(0), 556}, {B(1), 3136}, {B(2), 64}, {S(0), 4, be32(1)}}, answer(0), 0},
        {"ImportTitleInitMode0Option0", "ES_ImportTitleInit",
         {B(0), W(556), B(1), W(3136), Null(), W(0), W(0), W(0)}, {}, 2, 4, 0,
         {{B(0), 556}, {B(1), 3136}, {Null(), 0}, {S(0), 4, be32(0)}}, answer(0), 0},
        {"ImportTitleInitMode0OtherSizesAndOption", "ES_ImportTitleInit",
         {B(0), W(1000), B(1), W(1234), Null(), W(48), W(0), W(0x89abcdef)}, {}, 2, 4, 0,
         {{B(0), 1000}, {B(1), 1234}, {Null(), 48}, {S(0), 4, be32(0x89abcdef)}}, answer(0), -4 /* the kernel's */},
        {"ImportTitleInitMode2", "ES_ImportTitleInit", {B(0), W(556), Null(), W(0), Null(), W(0), W(2), W(7)},
         {tmdCount(0, 2)}, 43, 1, 0, {{B(0), 556}}, answer(0), 0},
        {"ImportContentBegin", "ES_ImportContentBegin", args({T(), {W(0x3333)}}), {}, 3, 2, 0,
         {slotTitle(), {S(32), 4, be32(0x3333)}}, answer(5), 5},
        {"ImportContentData", "ES_ImportContentData", {W(5), B(0), W(100)}, {}, 4, 2, 0,
         {{S(0), 4, be32(5)}, {B(0), 100}}, answer(0), 0},
        {"ImportContentEnd", "ES_ImportContentEnd", {W(0)}, {}, 5, 1, 0, {{S(0), 4, be32(0)}}, answer(0), 0},
        {"ImportTitleDone", "ES_ImportTitleDone", {}, {}, 6, 0, 0, {}, answer(0), 0},
        {"ImportTitleCancel", "ES_ImportTitleCancel", {}, {}, 47, 0, 0, {}, answer(-2001), -2001},

        // Title launch and content files
        {"LaunchTitle", "ES_LaunchTitle", args({T(), {B(3)}}), {}, 8, 2, 0, {slotTitle(), {B(3), 216}},
         answer(0), 0},
        {"LaunchTitleNullView", "ES_LaunchTitle", args({T(), {Null()}}), {}, 8, 2, 0, {slotTitle(), {Null(), 216}},
         answer(0), -4 /* the kernel's: nothing at 0 */},
        {"SwitchMode", "ES_SwitchMode", {}, {}, 37, 0, 0, {}, answer(0), 0, {}, true},
        {"OpenContentFile", "ES_OpenContentFile", {W(0)}, {}, 9, 1, 0, {{S(0), 4, be32(0)}}, answer(7), 7},
        {"OpenTitleContentFile", "ES_OpenTitleContentFile", args({T(), {B(3), W(1)}}), {}, 36, 3, 0,
         {slotTitle(), {B(3), 216}, {S(32), 4, be32(1)}}, answer(8), 8},
        {"OpenTitleContentFileNullView", "ES_OpenTitleContentFile", args({T(), {Null(), W(2)}}), {}, 36, 3, 0,
         {slotTitle(), {Null(), 216}, {S(32), 4, be32(2)}}, answer(0), -4 /* the kernel's: nothing at 0 */},
        {"ReadContentFile", "ES_ReadContentFile", {W(3), B(4), W(64)}, {}, 10, 1, 1,
         {{S(0), 4, be32(3)}, {B(4), 64}}, answer(64), 64},
        {"SeekContentFileNegativeFd", "ES_SeekContentFile", {W(0xffffffffu), W(0x10), W(2)}, {}, 35, 3, 0,
         {{S(0), 4, be32(0xffffffffu)}, {S(32), 4, be32(0x10)}, {S(64), 4, be32(2)}}, answer(-2002), -2002},
        {"CloseContentFile", "ES_CloseContentFile", {W(3)}, {}, 11, 1, 0, {{S(0), 4, be32(3)}}, answer(0), 0},

        // Listings: count phase, then fill phase
        {"ListOwnedTitlesCount", "ES_ListOwnedTitles", {Null(), Cell()}, {}, 12, 0, 1, {{S(0), 4}},
         answer(0, {{0, be32(3)}}), 0, {cellHolds(3)}},
        {"ListOwnedTitlesFill", "ES_ListOwnedTitles", {B(4), Cell()}, {cellHolds(3)}, 13, 1, 1,
         {{S(0), 4, be32(3)}, {B(4), 24}}, fillAnswer(0), 0, {cellHolds(3)}},
        {"ListOwnedTitlesFillLargestCount", "ES_ListOwnedTitles", {B(4), Cell()}, {cellHolds(0x1fffffff)}, 13, 1, 1,
         {{S(0), 4, be32(0x1fffffff)}, {B(4), 0xfffffff8u}}, answer(0), -4 /* the kernel's */,
         {cellHolds(0x1fffffff)}},
        {"ListTitlesOnCardCount", "ES_ListTitlesOnCard", {Null(), Cell()}, {}, 14, 0, 1, {{S(0), 4}},
         answer(0, {{0, be32(2)}}), 0, {cellHolds(2)}},
        {"ListTitlesOnCardFill", "ES_ListTitlesOnCard", {B(4), Cell()}, {cellHolds(2)}, 15, 1, 1,
         {{S(0), 4, be32(2)}, {B(4), 16}}, fillAnswer(0), 0, {cellHolds(2)}},
        {"ListTitleContentsOnCardCount", "ES_ListTitleContentsOnCard", args({T(), {Null(), Cell()}}), {}, 16, 1, 1,
         {slotTitle(), {S(32), 4}}, answer(0, {{1, be32(3)}}), 0, {cellHolds(3)}},
        {"ListTitleContentsOnCardFill", "ES_ListTitleContentsOnCard", args({T(), {B(4), Cell()}}), {cellHolds(3)},
         17, 2, 1, {slotTitle(), {S(32), 4, be32(3)}, {B(4), 12}}, fillAnswer(1), 0, {cellHolds(3)}},
        {"ListTmdContentsOnCardCount", "ES_ListTmdContentsOnCard", {B(0), W(18916), Null(), Cell()}, {}, 50, 1, 1,
         {{B(0), 18916}, {S(0), 4}}, answer(0, {{1, be32(2)}}), 0, {cellHolds(2)}},
        {"ListTmdContentsOnCardFill", "ES_ListTmdContentsOnCard", {B(0), W(556), B(4), Cell()}, {cellHolds(2)}, 51,
         2, 1, {{B(0), 556}, {S(0), 4, be32(2)}, {B(4), 8}}, fillAnswer(1), 0, {cellHolds(2)}},
        {"ListSharedContentsCount", "ES_ListSharedContents", {Cell(), Null()}, {}, 54, 0, 1, {{S(0), 4}},
         answer(0, {{0, be32(3)}}), 0, {cellHolds(3)}},
        {"ListSharedContentsFill", "ES_ListSharedContents", {Cell(), B(4)}, {cellHolds(3)}, 55, 1, 1,
         {{S(0), 4, be32(3)}, {B(4), 60}}, fillAnswer(0), 0, {cellHolds(3)}},
        {"GetTicketViewsCount", "ES_GetTicketViews", args({T(), {Null(), Cell()}}), {}, 18, 1, 1,
         {slotTitle(), {S(32), 4}}, answer(0, {{1, be32(4)}}), 0, {cellHolds(4)}},
        {"GetTicketViewsFill", "ES_GetTicketViews", args({T(), {B(4), Cell()}}), {cellHolds(4)}, 19, 2, 1,
         {slotTitle(), {S(32), 4, be32(4)}, {B(4), 864}}, answer(-2003), -2003, {cellHolds(4)}},
        {"GetTicketViewsFillOfThree", "ES_GetTicketViews", args({T(), {B(4), Cell()}}), {cellHolds(3)}, 19, 2, 1,
         {slotTitle(), {S(32), 4, be32(3)}, {B(4), 648}}, fillAnswer(1), 0, {cellHolds(3)}},

        // Retrieval
        {"GetTicket", "ES_GetTicket", {B(3), B(0)}, {}, 64, 1, 1, {{B(3), 216}, {B(0), 676}}, answer(0), 0},
        {"GetTicketNullViewAndTicket", "ES_GetTicket", {Null(), Null()}, {}, 64, 1, 1, {{Null(), 216}, {Null(), 676}},
         answer(0), -4 /* the kernel's */},
        {"GetTicketExSize", "ES_GetTicketEx", {B(3), Null(), Cell()}, {}, 67, 1, 1, {{B(3), 216}, {S(0), 4}},
         answer(0, {{1, be32(716)}}), 0, {cellHolds(716)}},
        {"GetTicketExFill", "ES_GetTicketEx", {B(3), B(0), Cell()}, {cellHolds(716)}, 68, 2, 1,
         {{B(3), 216}, {S(0), 4, be32(716)}, {B(0), 716}}, fillAnswer(1), 0, {cellHolds(716)}},
        {"GetTmdSize", "ES_GetTmd", args({T(), {Null(), Cell()}}), {}, 52, 1, 1, {slotTitle(), {S(32), 4}},
         answer(0, {{1, be32(556)}}), 0, {cellHolds(556)}},
        {"GetTmdFill", "ES_GetTmd", args({T(), {B(0), Cell()}}), {cellHolds(556)}, 53, 2, 1,
         {slotTitle(), {S(32), 4, be32(556)}, {B(0), 556}}, fillAnswer(1), 0, {cellHolds(556)}},
        {"GetTmdFillPastTheTmdLimit", "ES_GetTmd", args({T(), {B(0), Cell()}}), {cellHolds(20000)}, 53, 2, 1,
         {slotTitle(), {S(32), 4, be32(20000)}, {B(0), 20000}}, answer(0), 0, {cellHolds(20000)}},
        {"GetTmdViewSize", "ES_GetTmdView", args({T(), {Null(), Cell()}}), {}, 20, 1, 1, {slotTitle(), {S(32), 4}},
         answer(0, {{1, be32(164)}}), 0, {cellHolds(164)}},
        {"GetTmdViewFill", "ES_GetTmdView", args({T(), {B(3), Cell()}}), {cellHolds(164)}, 21, 2, 1,
         {slotTitle(), {S(32), 4, be32(164)}, {B(3), 164}}, fillAnswer(1), 0, {cellHolds(164)}},

        // Deletion
        {"DeleteTitleContent", "ES_DeleteTitleContent", T(), {}, 34, 1, 0, {slotTitle()}, answer(0), 0},
        {"DeleteContent", "ES_DeleteContent", args({T(), {W(0x4444)}}), {}, 62, 2, 0,
         {slotTitle(), {S(32), 4, be32(0x4444)}}, answer(0), 0},
        {"DeleteTitleMissing", "ES_DeleteTitle", T(), {}, 23, 1, 0, {slotTitle()}, answer(-106), -106},
        {"DeleteSharedContent", "ES_DeleteSharedContent", {B(3)}, {}, 56, 1, 0, {{B(3), 20}}, answer(0), 0},
        {"DeleteSharedContentNullEntry", "ES_DeleteSharedContent", {Null()}, {}, 56, 1, 0, {{Null(), 20}}, answer(0),
         -4 /* the kernel's */},
        {"DeleteTicket", "ES_DeleteTicket", {B(3)}, {}, 24, 1, 0, {{B(3), 216}}, answer(0), 0},
        {"DeleteTicketNullView", "ES_DeleteTicket", {Null()}, {}, 24, 1, 0, {{Null(), 216}}, answer(0),
         -4 /* the kernel's */},

        // Identity and device queries
        {"GetDataDir", "ES_GetDataDir", args({T(), {B(4)}}), {}, 29, 1, 1, {slotTitle(), {B(4), 30}}, answer(0), 0},
        {"GetTitleId", "ES_GetTitleId", {Cell()}, {}, 32, 0, 1, {slotUnwritten(0, 8)}, answer(0, {{0, titleBytes()}}), 0,
         {cellHolds(titleBytes())}},
        {"SetUid", "ES_SetUid", T(), {}, 33, 1, 0, {slotTitle()}, answer(0), 0},
        {"GetConsumptionCountOnly", "ES_GetConsumption", args({T(), {Null(), Cell()}}), {}, 22, 1, 2,
         {slotTitle(), {Null(), 0}, slotUnwritten(32, 4)}, answer(0, {{2, be32(2)}}), 0, {cellHolds(2)}},
        {"GetConsumptionList", "ES_GetConsumption", args({T(), {B(4), Cell()}}), {cellHolds(5)}, 22, 1, 2,
         {slotTitle(), {B(4), 40}, {S(32), 4, be32(5)}}, answer(0, {{2, be32(3)}}), 0, {cellHolds(3)}},
        {"GetConsumptionListOfNone", "ES_GetConsumption", args({T(), {B(4), Cell()}}), {cellHolds(0)}, 22, 1, 2,
         {slotTitle(), {B(4), 0}, {S(32), 4, be32(0)}}, answer(0, {{2, be32(1)}}), 0, {cellHolds(1)}},
        {"GetDeviceCert", "ES_GetDeviceCert", {B(4)}, {}, 30, 0, 1, {{B(4), 384}}, answer(0), 0},

        // Di requests
        {"DiVerify", "ES_DiVerify", {B(1), W(3136), Null(), W(0), B(0), B(2), W(556), Cell(), B(4)},
         {tmdCount(2, 2)}, 28, 4, 2,
         {{B(1), 3136}, {Null(), 0}, {B(0), 676}, {B(2), 556}, slotUnwritten(0, 4), {B(4), 40}},
         answer(0, {{4, be32(0xcafebabe)}}), 0, {cellHolds(0xcafebabe)}},
        {"DiVerifyHeaderOnly", "ES_DiVerify", {B(1), W(3136), Null(), W(0), B(0), B(2), W(484), Cell(), B(4)},
         {tmdCount(2, 0)}, 28, 4, 2,
         {{B(1), 3136}, {Null(), 0}, {B(0), 676}, {B(2), 484}, {S(0), 4}, {B(4), 0}},
         answer(0, {{4, be32(9)}}), 0, {cellHolds(9)}},
        {"DiVerifyNoContents", "ES_DiVerify", {B(1), W(3136), Null(), W(12), B(0), B(2), W(20000), Cell(), B(4)},
         {tmdCount(2, 0)}, 28, 4, 2,
         {{B(1), 3136}, {Null(), 12}, {B(0), 676}, {B(2), 20000}, {S(0), 4}, {B(4), 0}}, answer(0), -4 /* kernel */},
        {"DiVerifyWithTicketView", "ES_DiVerifyWithTicketView",
         {B(1), W(3136), B(6), W(16), B(3), B(2), W(556), Cell(), B(4)}, {tmdCount(2, 2)}, 59, 4, 2,
         {{B(1), 3136}, {B(6), 16}, {B(3), 216}, {B(2), 556}, {S(0), 4}, {B(4), 40}},
         answer(0, {{4, be32(7)}}), 0, {cellHolds(7)}},
        {"DiGetTicketView", "ES_DiGetTicketView", {B(0), B(3)}, {}, 27, 1, 1, {{B(0), 676}, {B(3), 216}},
         answer(0), 0},
        {"DiGetTicketViewNoTicket", "ES_DiGetTicketView", {Null(), B(3)}, {}, 27, 1, 1, {{Null(), 0}, {B(3), 216}},
         answer(0), 0},
        {"DiGetTmdSize", "ES_DiGetTmd", {Null(), Cell()}, {}, 57, 0, 1, {{S(0), 4}}, answer(0, {{0, be32(556)}}), 0,
         {cellHolds(556)}},
        {"DiGetTmdFill", "ES_DiGetTmd", {B(0), Cell()}, {cellHolds(556)}, 58, 1, 1, {{S(0), 4, be32(556)}, {B(0), 556}},
         fillAnswer(0), 0, {cellHolds(556)}},
        {"DiGetTmdViewSize", "ES_DiGetTmdView", {B(2), W(18916), Null(), Cell()}, {}, 25, 1, 1,
         {{B(2), 18916}, {S(0), 4}}, answer(0, {{1, be32(164)}}), 0, {cellHolds(164)}},
        {"DiGetTmdViewSizeNoTmd", "ES_DiGetTmdView", {Null(), W(0), Null(), Cell()}, {}, 25, 1, 1,
         {{Null(), 0}, {S(0), 4}}, answer(0, {{1, be32(92)}}), 0, {cellHolds(92)}},
        {"DiGetTmdViewFill", "ES_DiGetTmdView", {B(2), W(556), B(3), Cell()}, {cellHolds(164)}, 26, 2, 1,
         {{B(2), 556}, {S(0), 4, be32(164)}, {B(3), 164}}, fillAnswer(1), 0, {cellHolds(164)}},

        // Export; the 64-bit third argument skips r3 and lies on the stack
        {"ExportTitleInit", "ES_ExportTitleInit",
         args({T(), {W(0x22222222), W(0xdeadbeef) /* r3, unused */, W(0x33333333), W(0x44444444), B(6), W(5), B(7),
                     W(7), W(2), B(2), B(4), W(100)}}),
         {}, 38, 1, 1, {slotTitle(), {B(4), 100}}, answer(0), 0},
        {"ExportTitleInitNothingGiven", "ES_ExportTitleInit",
         args({T(), {W(0), W(0), W(0), W(0), Null(), W(0), Null(), W(0), W(2), Null(), Null(), W(0)}}), {}, 38, 1, 1,
         {slotTitle(), {Null(), 0}}, answer(0), 0},
        {"ExportContentBegin", "ES_ExportContentBegin", args({T(), {W(0x3333)}}), {}, 39, 2, 0,
         {slotTitle(), {S(32), 4, be32(0x3333)}}, answer(4), 4},
        {"ExportContentData", "ES_ExportContentData", {W(0), B(4), W(64)}, {}, 40, 1, 1,
         {{S(0), 4, be32(0)}, {B(4), 64}}, answer(0), 0},
        {"ExportContentEnd", "ES_ExportContentEnd", {W(2)}, {}, 41, 1, 0, {{S(0), 4, be32(2)}}, answer(0), 0},
        {"ExportTitleDone", "ES_ExportTitleDone", {}, {}, 42, 0, 0, {}, answer(0), 0},

        // Stream crypto
        {"SetupStreamKey", "ES_SetupStreamKey", {B(3), B(2), W(556), Cell()}, {}, 60, 2, 1,
         {{B(3), 216}, {B(2), 556}, {S(0), 4}}, answer(0, {{2, be32(1)}}), 0, {cellHolds(1)}},
        {"SetupStreamKeyOtherSize", "ES_SetupStreamKey", {B(3), B(2), W(520), Cell()}, {}, 60, 2, 1,
         {{B(3), 216}, {B(2), 520}, {S(0), 4}}, answer(0, {{2, be32(0x12345678)}}), 0, {cellHolds(0x12345678)}},
        {"Encrypt", "ES_Encrypt", {W(1), B(6), B(0), W(64), B(4)}, {}, 44, 3, 2,
         {{S(0), 4, be32(1)}, {B(6), 16}, {B(0), 64}, {B(6), 16}, {B(4), 64}}, answer(0), 0},
        {"DecryptInPlace", "ES_Decrypt", {W(7), B(6), B(0), W(65536 / 4), B(0)}, {}, 45, 3, 2,
         {{S(0), 4, be32(7)}, {B(6), 16}, {B(0), 16384}, {B(6), 16}, {B(0), 16384}}, answer(0), 0},
        {"EncryptUncheckedArguments", "ES_Encrypt", {W(0), Null(), B(0, 16), W(0), Null()}, {}, 44, 3, 2,
         {{S(0), 4, be32(0)}, {Null(), 16}, {B(0, 16), 0}, {Null(), 16}, {Null(), 0}}, answer(0), -4 /* kernel */},
        {"DeleteStreamKey", "ES_DeleteStreamKey", {W(0x12345678)}, {}, 61, 1, 0, {{S(0), 4, be32(0x12345678)}},
         answer(0), 0},
        {"DeleteStreamKeyZero", "ES_DeleteStreamKey", {W(0)}, {}, 61, 1, 0, {{S(0), 4, be32(0)}}, answer(0), 0},

        // Priorities, signing and system queries
        {"ChangeKRNPriorities", "ES_ChangeKRNPriorities", {B(4), W(20)}, {}, 66, 2, 0,
         {{S(0), 4, be32(20)}, {B(4), 160}}, answer(0), 0},
        {"GetMaxPriorities", "ES_GetMaxPriorities", {B(4), W(1)}, {}, 65, 1, 1, {{S(0), 4, be32(1)}, {B(4), 8}},
         answer(0), 0},
        {"VerifyCK2", "ES_VerifyCK2", {}, {}, 69, 0, 0, {}, answer(0), 0},
        {"GetBoot2Version", "ES_GetBoot2Version", {Cell()}, {}, 46, 0, 1, {{S(0), 4}}, answer(0, {{0, be32(4)}}), 0,
         {cellHolds(4)}},
        {"SignDataOn32", "ES_Sign", {B(0, 32), W(0), B(3), B(4)}, {}, 48, 1, 2,
         {{B(0, 32), 0}, {B(3), 60}, {B(4), 384}}, answer(0), 0},
        {"VerifySign", "ES_VerifySign", {B(0), W(0), B(3), B(1), W(3136)}, {}, 49, 3, 0,
         {{B(0), 0}, {B(3), 60}, {B(1), 3136}}, answer(0), 0},
    };
}

// Every row that takes a title ID again with another title, with a distinct byte in each place: the
// stream test's title, which every row above uses, cannot stand in for the caller's.
std::vector<LayoutRow> layoutRows() {
    const std::vector<uint8_t> other = {0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
    std::vector<LayoutRow> out = rows();
    for (LayoutRow r : rows()) {
        if (r.args.size() < 2 || r.args[0].value != kTitleHigh || r.args[1].value != kTitleLow) continue;
        r.name += "OtherTitle";
        r.args[0] = W(0x89abcdef);
        r.args[1] = W(0x01234567);
        for (Vec &v : r.vectors)
            if (v.bytes == titleBytes()) v.bytes = other;
        out.push_back(r);
    }
    return out;
}

enum class AreaKind { Library, Heap };

std::ostream &operator<<(std::ostream &os, AreaKind k) { return os << (k == AreaKind::Library ? "library area" : "heap area"); }

class EsLayout : public EsTest<::testing::TestWithParam<std::tuple<LayoutRow, AreaKind>>> {
protected:
    void SetUp() override {
        EsTest::SetUp();
        if (HasFatalFailure()) return;
        // The library's descriptor is not the kernel's first: every request must go out on it.
        ASSERT_TRUE(h.occupyFirstDescriptor());
        ASSERT_EQ(h.openLibrary(), 0);
        ASSERT_EQ(h.esFd(), 1);
        if (std::get<1>(GetParam()) == AreaKind::Heap) h.useHeapArea();
        h.sim.memory().fill(h.area(), kAreaFill, kAreaSize);
    }
};

TEST_P(EsLayout, LaysAndSendsOneRequest) {
    const LayoutRow &row = std::get<0>(GetParam());
    for (const Bytes &b : row.setup) h.poke(b);
    h.fake->script.push_back(row.answer);
    const uint32_t area = h.area();
    const size_t firstCall = h.sim.calls().size();

    EXPECT_EQ(h.invoke(row.fn, row.args), row.result);

    // Exactly one kernel call: KRN_Ioctlv on the library's handle with the vector array at 208.
    ASSERT_EQ(h.sim.calls().size() - firstCall, 1u);
    const krnsim::CallRecord &call = h.sim.calls()[firstCall];
    ASSERT_EQ(call.number, uint32_t(krnsim::CALL_KRN_Ioctlv));
    ASSERT_GE(call.args.size(), 5u);
    EXPECT_EQ(int32_t(call.args[0]), h.esFd());
    EXPECT_EQ(call.args[1], row.command);
    EXPECT_EQ(call.args[2], row.inputs);
    EXPECT_EQ(call.args[3], row.outputs);
    EXPECT_EQ(call.args[4], row.nullArray ? 0u : area + kVectorsOffset);

    // The vector array as laid in the area.
    ASSERT_EQ(row.vectors.size(), size_t(row.inputs + row.outputs));
    for (size_t i = 0; i < row.vectors.size(); ++i) {
        uint32_t base = 0, length = 0;
        h.sim.memory().readU32(area + kVectorsOffset + 8 * uint32_t(i), base);
        h.sim.memory().readU32(area + kVectorsOffset + 8 * uint32_t(i) + 4, length);
        EXPECT_EQ(base, h.resolve(row.vectors[i].addr)) << "vector " << i;
        EXPECT_EQ(length, row.vectors[i].length) << "vector " << i;
    }

    // What the service saw, when the kernel let the request through.
    if (row.result != -4) {
        ASSERT_EQ(h.fake->transfers().size(), 1u);
        const vrdtest::RecordedRequest req = h.fake->transfers()[0];
        EXPECT_EQ(req.command, row.command);
        ASSERT_EQ(req.vectors.size(), row.vectors.size());
        for (size_t i = 0; i < row.vectors.size(); ++i) {
            if (row.vectors[i].bytes.empty()) continue;
            EXPECT_EQ(hexBytes(req.vectors[i].bytes), hexBytes(row.vectors[i].bytes)) << "vector " << i;
        }
    }

    for (const Bytes &b : row.after)
        EXPECT_EQ(hexBytes(h.peek(h.buffers[b.buffer] + b.offset, uint32_t(b.bytes.size()))), hexBytes(b.bytes));

    // No other byte of the area carries anything: the call's slots and vector array, what the
    // service answered into its slots, and the earlier fill everywhere else.
    std::vector<uint8_t> expected(kAreaSize, kAreaFill);
    auto put = [&](uint32_t offset, const std::vector<uint8_t> &bytes) {
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kAreaSize - offset), expected.begin() + offset);
    };
    for (size_t i = 0; i < row.vectors.size() && !row.nullArray; ++i) {
        put(kVectorsOffset + 8 * uint32_t(i), be32(h.resolve(row.vectors[i].addr)));
        put(kVectorsOffset + 8 * uint32_t(i) + 4, be32(row.vectors[i].length));
    }
    for (const Vec &v : row.vectors)
        if (v.addr.kind == Arg::Area) put(v.addr.offset, v.bytes);
    for (const auto &out : row.answer.outputs) {
        const Vec &v = row.vectors.at(out.first);
        const size_t n = std::min<size_t>(out.second.size(), v.length);
        if (row.result != -4 && v.addr.kind == Arg::Area)
            put(v.addr.offset, std::vector<uint8_t>(out.second.begin(), out.second.begin() + n));
    }
    const std::vector<uint8_t> got = h.peek(area, kAreaSize);
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    const size_t at = size_t(diff.first - got.begin());
    EXPECT_EQ(at, size_t(kAreaSize)) << "first differing area byte\n  got: "
                                     << hexBytes(std::vector<uint8_t>(diff.first, got.end())) << "\n want: "
                                     << hexBytes(std::vector<uint8_t>(diff.second, expected.end()));

    // On a heap area the library's own area is left as it was (zero).
    if (std::get<1>(GetParam()) == AreaKind::Heap) {
        EXPECT_EQ(h.peek(h.internalArea, kAreaSize), std::vector<uint8_t>(kAreaSize, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, EsLayout, ::testing::Combine(::testing::ValuesIn(layoutRows()),
                                                             ::testing::Values(AreaKind::Library, AreaKind::Heap)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == AreaKind::Library ? "_LibraryArea" : "_HeapArea");
                         });

// Every request of the table, on a closed library: refused before anything is laid or sent.
class EsClosed : public EsTest<::testing::TestWithParam<LayoutRow>> {};

TEST_P(EsClosed, RefusesWithoutKernelCall) {
    const LayoutRow &row = GetParam();
    for (const Bytes &b : row.setup) h.poke(b);
    h.sim.memory().fill(h.area(), kAreaFill, kAreaSize);
    const size_t firstCall = h.sim.calls().size();

    EXPECT_EQ(h.invoke(row.fn, row.args), kInvalid);
    EXPECT_EQ(h.sim.calls().size(), firstCall);
    EXPECT_EQ(h.peek(h.area(), kAreaSize), std::vector<uint8_t>(kAreaSize, kAreaFill));
    EXPECT_EQ(hexBytes(h.peek(h.buffers[kCellBuffer], 16)), hexBytes(sentinel(16))) << "cells";
}

// Requests that the open table has no row for: a closed library refuses them with -1017 before it
// looks at the option or mode, and before it reads anything of the caller's.
LayoutRow closedOnly(std::string name, std::string fn, std::vector<Arg> as) {
    return {std::move(name), std::move(fn), std::move(as), {}, 0, 0, 0, {}, answer(0), kInvalid};
}

std::vector<LayoutRow> closedRows() {
    std::vector<LayoutRow> out = {
        closedOnly("ImportTicketOption", "ES_ImportTicket", {B(0), B(1), W(3136), Null(), W(0), W(1)}),
        // The ticket lies in the unmapped first page: its extension flag must not be read.
        closedOnly("ImportTicketUnreadableTicket", "ES_ImportTicket", {W(0x200), B(1), W(3136), Null(), W(0), W(0)}),
        closedOnly("ImportTitleInitMode1", "ES_ImportTitleInit",
                   {B(0), W(556), B(1), W(3136), Null(), W(0), W(1), W(1)}),
        closedOnly("ExportTitleInitMode0", "ES_ExportTitleInit",
                   args({T(), {W(0), W(0), W(0), W(0), Null(), W(0), Null(), W(0), W(0), Null(), B(4), W(64)}})),
        // The TMD lies in the unmapped first page: its content count must not be read.
        closedOnly("DiVerifyUnreadableTmd", "ES_DiVerify",
                   {B(1), W(3136), Null(), W(0), B(0), W(0x200), W(556), Cell(), B(4)}),
        closedOnly("DiVerifyWithTicketViewUnreadableTmd", "ES_DiVerifyWithTicketView",
                   {B(1), W(3136), Null(), W(0), B(3), W(0x200), W(556), Cell(), B(4)}),
    };
    for (LayoutRow r : rows()) {
        // The refusal check wants the cells as they started: drop what a row sets up in them.
        r.setup.erase(std::remove_if(r.setup.begin(), r.setup.end(),
                                     [](const Bytes &b) { return b.buffer == kCellBuffer; }),
                      r.setup.end());
        out.push_back(r);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Calls, EsClosed, ::testing::ValuesIn(closedRows()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace estest
