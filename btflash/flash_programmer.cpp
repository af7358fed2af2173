// The block-by-block programming run over the chip's mailbox, and its progress display.
#include "btflash/flash_programmer.h"

#include "base/hex.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace veltisp::btflash {

const char* ProgramResultName(int code) {
  switch (static_cast<ProgramResult>(code)) {
    case ProgramResult::kOk: return "ok";
    case ProgramResult::kSlotWaitFailed: return "slot_wait_failed";
    case ProgramResult::kChunkFailed: return "chunk_failed";
    case ProgramResult::kRecordFailed: return "record_failed";
    case ProgramResult::kImageRefused: return "image_refused";
    case ProgramResult::kEndUnconfirmed: return "end_unconfirmed";
  }
  return "unknown";
}

namespace {

constexpr uint32_t kProgressPauseMs = 1000;

ProgramOutcome Failed(ProgramResult result, Status status) { return {result, std::move(status)}; }

}  // namespace

CommandRecord BlockStartRecord(uint32_t blockAddress, int slot) {
  return {kRecordBlockStart, blockAddress & kFlashAddressMask, kDataBufferAddress[slot],
          kBlockStartLength, 0};
}

CommandRecord ProgramRecord(uint32_t flashAddress, uint32_t buffer, uint32_t lengthBytes) {
  return {kRecordProgram, flashAddress, buffer, lengthBytes, 0};
}

CommandRecord BlockEndRecord(uint32_t buffer, uint32_t lengthBytes, uint32_t check) {
  return {kRecordEnd, kBlockEndMarker, buffer, lengthBytes, check};
}

CommandRecord ImageEndRecord(uint32_t buffer, uint32_t lengthBytes) {
  return {kRecordEnd, kImageEndMarker, buffer, lengthBytes, 0};
}

std::array<uint8_t, 20> EncodeCommandRecord(const CommandRecord& record) {
  const uint32_t words[5] = {record.code, record.address, record.buffer, record.length,
                             record.check};
  std::array<uint8_t, 20> bytes{};
  for (int w = 0; w < 5; ++w) {
    for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return bytes;
}

uint32_t BlockWeight(size_t wordCount) {
  if (wordCount < 10) return 10;
  if (wordCount <= 1024) return 12;
  return 15;
}

uint8_t DataChannelFor(uint32_t blockNumber, uint32_t blockCount) {
  if (blockNumber + 1 == blockCount) return kChannelLastBlock;
  return blockNumber == 0 ? kChannelFirstBlock : kChannelMiddleBlock;
}

struct CFlashProgrammer::Run {
  HostMonitor& monitor;
  FlashDisplay& display;
  uint32_t totalWeight = 0;
  int slot = 0;                 // command slot the next record goes to
  uint32_t chunks = 0;          // chunks sent; picks the data buffer in rotation
  uint32_t posted = 0;          // block-start and program records posted
  bool pipelineFull = false;    // both slots hold a command: wait before reusing one
  uint32_t weightDone = 0;
  uint32_t blockNumber = 0;
  size_t checkIndex = 0;
  uint32_t lastChunkBytes = 0;
};

Status CFlashProgrammer::CheckImage(std::span<const LodBlock> blocks,
                                    std::span<const uint32_t> blockChecks) {
  // Every block that carries words gets a block-end record, except a first block that fits in
  // one chunk: its program record is the first command of the run, so the pipeline is not yet
  // full when its last chunk has gone out.
  size_t blockEnds = 0;
  bool first = true;
  for (const LodBlock& block : blocks) {
    if (!block.words.empty() && !(first && block.words.size() <= kDataBufferWords)) ++blockEnds;
    first = false;
  }
  if (blockEnds > blockChecks.size()) {
    return {ErrorKind::kRefused, "the image needs " + std::to_string(blockEnds) +
                                     " block check values but the table has " +
                                     std::to_string(blockChecks.size()) + "; nothing was sent"};
  }
  return {};
}

Status CFlashProgrammer::WriteRecord(Run& run, const CommandRecord& record, const char* what) {
  const std::array<uint8_t, 20> bytes = EncodeCommandRecord(record);
  return run.monitor
      .SendHostFrame(kChannelRequest, kCommandSlotAddress[run.slot], bytes.data(),
                     static_cast<int>(bytes.size()), kAccessWriteBytes)
      .WithContext(std::string(what) + " record to slot " + std::to_string(run.slot));
}

Status CFlashProgrammer::VerifyRecord(Run& run, const CommandRecord& record, const char* what) {
  const uint32_t expected[5] = {record.code, record.address, record.buffer, record.length,
                                record.check};
  const std::string where = std::string(what) + " record in slot " + std::to_string(run.slot);
  uint32_t words[5] = {};
  if (Status s = run.monitor.ReadMemoryWords(kCommandSlotAddress[run.slot], 5, words); !s.ok()) {
    return std::move(s).WithContext(where + ", reading it back");
  }
  for (uint32_t i = 0; i < 5; ++i) {
    if (words[i] != expected[i]) {
      return {ErrorKind::kBadReply, where + " reads back " + Hex(words[i]) + " instead of " +
                                        Hex(expected[i]) + " at word " + std::to_string(i) +
                                        " (the record did not arrive whole)"};
    }
  }
  return {};
}

Status CFlashProgrammer::PostRecord(Run& run, const CommandRecord& record, const char* what) {
  // The chip must not see a half-written record as a command: the record goes in with code 0,
  // and only then does the code word arm it. Before arming, the record is read back: if its
  // write was lost, the code word would arm whatever record the slot still held (for a lost
  // block start, the previous block's program record, which would erase that block again).
  CommandRecord disarmed = record;
  disarmed.code = 0;
  if (Status s = WriteRecord(run, disarmed, what); !s.ok()) return s;
  if (Status s = VerifyRecord(run, disarmed, what); !s.ok()) return s;
  const std::array<uint8_t, 20> bytes = EncodeCommandRecord(record);
  return run.monitor
      .SendHostFrame(kChannelRequest, kCommandSlotAddress[run.slot], bytes.data(), 4,
                     kAccessWriteBytes)
      .WithContext(std::string(what) + " code word to slot " + std::to_string(run.slot));
}

void CFlashProgrammer::ShowProgress(Run& run) {
  m_fProgress = run.totalWeight == 0 ? 100.0f
                                     : static_cast<float>(run.weightDone) * 100.0f /
                                           static_cast<float>(run.totalWeight);
  // Clamped before anything is shown, so the screen never shows more than 95 before the end.
  if (m_fProgress > 95.0f) {
    m_fProgress = 95.0f;
  } else if (m_fProgress < 1.0f) {
    m_fProgress = 1.0f;
  }
  run.display.ShowProgress(static_cast<int>(m_fProgress));
}

ProgramOutcome CFlashProgrammer::ProgramFlash(HostMonitor& monitor, FlashDisplay& display,
                                              std::span<const LodBlock> blocks,
                                              std::span<const uint32_t> blockChecks,
                                              Clock& clock) {
  if (Status s = CheckImage(blocks, blockChecks); !s.ok()) {
    return Failed(ProgramResult::kImageRefused, std::move(s));
  }
  monitor.ForgetHeldEvents();

  Run run{monitor, display};
  for (const LodBlock& block : blocks) run.totalWeight += BlockWeight(block.words.size());
  const uint32_t blockCount = static_cast<uint32_t>(blocks.size());
  for (;;) {
    if (run.pipelineFull) {
      if (Status s = monitor.WaitHostEvent(kEventSlotFree + run.slot); !s.ok()) {
        return Failed(ProgramResult::kSlotWaitFailed,
                      std::move(s).WithContext("before block " + std::to_string(run.blockNumber)));
      }
    }
    if (run.blockNumber == blockCount) break;
    const LodBlock& block = blocks[run.blockNumber];

    const std::string where = "block " + std::to_string(run.blockNumber) + " at " +
                              Hex(block.address);
    const uint8_t channel = DataChannelFor(run.blockNumber, blockCount);
    run.weightDone += BlockWeight(block.words.size());

    if (Status s = PostRecord(run, BlockStartRecord(block.address, run.slot), "block-start");
        !s.ok()) {
      return Failed(ProgramResult::kRecordFailed, std::move(s).WithContext(where));
    }
    if (++run.posted == 2) run.pipelineFull = true;
    run.slot = 1 - run.slot;

    uint32_t flashAddress = block.address & kFlashAddressMask;
    size_t remaining = block.words.size();
    size_t wordOffset = 0;
    std::vector<uint8_t> bytes;
    while (remaining > 0) {
      const size_t words = std::min<size_t>(remaining, kDataBufferWords);
      run.lastChunkBytes = static_cast<uint32_t>(4 * words);
      const uint32_t buffer = kDataBufferAddress[run.chunks % 3];
      bytes.resize(run.lastChunkBytes);
      for (size_t w = 0; w < words; ++w) {
        const uint32_t word = block.words[wordOffset + w];
        for (size_t i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<uint8_t>(word >> (8 * i));
      }
      const std::string chunk = where + ", chunk at word " + std::to_string(wordOffset);
      if (Status s = monitor.SendHostFrame(channel, buffer, bytes.data(),
                                           static_cast<int>(bytes.size()), kAccessWriteBytes);
          !s.ok()) {
        return Failed(ProgramResult::kChunkFailed, std::move(s).WithContext(chunk));
      }
      wordOffset += words;
      remaining -= words;

      if (run.pipelineFull) {
        if (remaining == 0) {
          if (Status s = WriteRecord(run, BlockEndRecord(buffer, run.lastChunkBytes,
                                                         blockChecks[run.checkIndex]),
                                     "block-end");
              !s.ok()) {
            return Failed(ProgramResult::kRecordFailed, std::move(s).WithContext(where));
          }
          if (Status s = monitor.WaitHostEvent(kEventBlockEnd); !s.ok()) {
            return Failed(ProgramResult::kChunkFailed,
                          std::move(s).WithContext(where + ", after its block-end record"));
          }
          ++run.checkIndex;
        } else if (Status s = monitor.WaitHostEvent(kEventSlotFree + run.slot); !s.ok()) {
          return Failed(ProgramResult::kSlotWaitFailed, std::move(s).WithContext(chunk));
        }
      }

      if (Status s = PostRecord(run, ProgramRecord(flashAddress, buffer, run.lastChunkBytes),
                                "program");
          !s.ok()) {
        return Failed(ProgramResult::kRecordFailed, std::move(s).WithContext(where));
      }
      ++run.posted;
      run.pipelineFull = true;
      flashAddress += run.lastChunkBytes;
      run.slot = 1 - run.slot;
      ++run.chunks;
    }
    ShowProgress(run);
    ++run.blockNumber;
  }

  const CommandRecord imageEnd = ImageEndRecord(kDataBufferAddress[run.chunks % 3],
                                                run.lastChunkBytes);
  if (Status s = WriteRecord(run, imageEnd, "image-end"); !s.ok()) {
    return Failed(ProgramResult::kRecordFailed, std::move(s));
  }
  if (Status s = VerifyRecord(run, imageEnd, "image-end"); !s.ok()) {
    return Failed(ProgramResult::kRecordFailed, std::move(s));
  }

  // The chip finishes on its own after the image end. Only a controller still attached when the
  // pause is over counts as updated, and only then does the screen say so: a person never sees
  // 100 % and PASS turn into a failure.
  clock.SleepMs(kProgressPauseMs);
  if (!monitor.LinkUp()) {
    return Failed(ProgramResult::kEndUnconfirmed,
                  {ErrorKind::kLinkLost,
                   "the controller went away before the chip confirmed the end of the image"});
  }
  m_fProgress = 100.0f;
  display.ShowCompleted();
  return {};
}

}  // namespace veltisp::btflash
