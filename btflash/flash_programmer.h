// Streams a parsed firmware image into the Bluetooth chip's flash through its mailbox.
//
// The chip runs a flash-programming routine that serves two command slots (20-byte records) and
// three data buffers of 0x800 words. CFlashProgrammer sends each block as a block-start record,
// then its words in buffer-sized chunks with a program record per chunk, rotating the buffers and
// alternating the slots, and paces itself on the chip's slot-free and block-end events. It moves
// the progress bar and percentage pictures through FlashDisplay as it goes.
//
// It does not parse images (the LOD parser does), identify the chip (HostMonitor does) or decide
// what the user is shown after a failure (the update driver does). Worker thread only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/status.h"
#include "btflash/flash_display.h"
#include "btflash/host_monitor.h"
#include "btflash/lod_types.h"

namespace veltisp::btflash {

// The chip's mailbox.
constexpr uint32_t kCommandSlotAddress[2] = {0x81C02790, 0x81C027A4};
constexpr uint32_t kDataBufferAddress[3] = {0xA1C02800, 0xA1C04800, 0xA1C06800};
constexpr int kDataBufferWords = 0x800;

// Record codes and the markers that identify the two single-write records.
constexpr uint32_t kRecordBlockStart = 2;
constexpr uint32_t kRecordProgram = 1;
constexpr uint32_t kRecordEnd = 0;
constexpr uint32_t kBlockEndMarker = 0xFBFBFBFB;
constexpr uint32_t kImageEndMarker = 0xFAFAFAFA;
constexpr uint32_t kBlockStartLength = 0x10000;
constexpr uint32_t kFlashAddressMask = 0xFFFFFF;

// Chip events: slot s is free again (kEventSlotFree + s); the last block-end was handled.
constexpr uint32_t kEventSlotFree = 0xF0;
constexpr uint32_t kEventBlockEnd = 0xF3;

// One 20-byte command record, five little-endian words in this order.
struct CommandRecord {
  uint32_t code = 0;
  uint32_t address = 0;  // flash address, or a marker for the end records
  uint32_t buffer = 0;   // data buffer address
  uint32_t length = 0;   // bytes
  uint32_t check = 0;    // block check value of a block-end, else 0
};

CommandRecord BlockStartRecord(uint32_t blockAddress, int slot);
CommandRecord ProgramRecord(uint32_t flashAddress, uint32_t buffer, uint32_t lengthBytes);
CommandRecord BlockEndRecord(uint32_t buffer, uint32_t lengthBytes, uint32_t check);
CommandRecord ImageEndRecord(uint32_t buffer, uint32_t lengthBytes);

std::array<uint8_t, 20> EncodeCommandRecord(const CommandRecord& record);

// Progress weight of a block: 10 below 10 words, 12 up to 1024 words, 15 above.
uint32_t BlockWeight(size_t wordCount);

// The data channel byte for block `blockNumber` of `blockCount`.
uint8_t DataChannelFor(uint32_t blockNumber, uint32_t blockCount);

// How programming ended. The numbers are what the command line prints as its JSON `code`, which
// scripts read; the names (ProgramResultName) are its `error`.
enum class ProgramResult : int {
  kOk = 0,
  kSlotWaitFailed = -2,  // no slot-free event
  kChunkFailed = -3,     // a chunk not sent, or no block-end event
  kRecordFailed = -4,    // a command record not sent
  kImageRefused = -5,    // image and check table do not fit; nothing sent
  kEndUnconfirmed = -6,  // the link went away before the final pause ended
};

// "ok", "slot_wait_failed", "chunk_failed", "record_failed", "image_refused", "end_unconfirmed";
// "unknown" for a number that is none of them.
const char* ProgramResultName(int code);

// How one ProgramFlash ended: which step failed, and why. The result alone is what scripts read;
// the status carries the words (each step's context in front of the first cause) and a kind a
// caller may act on. Kept apart because they answer different questions: a time-out (the kind)
// may end a slot wait or a chunk (the result).
struct ProgramOutcome {
  ProgramResult result = ProgramResult::kOk;
  Status status;  // ok exactly when result is kOk
  bool ok() const { return result == ProgramResult::kOk; }
};

class CFlashProgrammer {
 public:
  // Programs `blocks` in order, then posts the image end, pauses while the chip finishes, and
  // shows 100 % only when the link is still up after that pause. The n-th block-end record
  // carries blockChecks[n]. Every block-start and program record is read back from its slot
  // before its code word arms it, and the image-end record after it is written: a record lost on
  // the way would otherwise leave the chip acting on whatever the slot held before. `clock` times
  // the closing pause; the monitor's own clock paces its waits. Progress is weighted per block
  // (BlockWeight) over the blocks given. Nothing carries over from one call to the next but the
  // percentage last shown.
  ProgramOutcome ProgramFlash(HostMonitor& monitor, FlashDisplay& display,
                              std::span<const LodBlock> blocks,
                              std::span<const uint32_t> blockChecks, Clock& clock);

  // The percentage last shown (1 to 95 while programming, 100 at the end).
  float Progress() const { return m_fProgress; }

 private:
  struct Run;  // working values of one ProgramFlash

  // Checks, before anything is sent, that the check table covers every block-end record the run
  // will write.
  static Status CheckImage(std::span<const LodBlock> blocks, std::span<const uint32_t> blockChecks);
  Status PostRecord(Run& run, const CommandRecord& record, const char* what);
  Status WriteRecord(Run& run, const CommandRecord& record, const char* what);
  // Reads the slot's five words back and compares them with `record`.
  Status VerifyRecord(Run& run, const CommandRecord& record, const char* what);
  void ShowProgress(Run& run);

  float m_fProgress = 0.0f;
};

}  // namespace veltisp::btflash
