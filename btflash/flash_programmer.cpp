// The block-by-block programming run over the chip's mailbox, and its progress display.
#include "btflash/flash_programmer.h"

#include "base/hex.h"

#include <algorithm>
#include <cstdio>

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

uint32_t BlockWeight(int32_t wordCount) {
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
  int slot = 0;                 // command slot the next record goes to
  uint32_t chunks = 0;          // chunks sent; picks the data buffer in rotation
  uint32_t posted = 0;          // block-start and program records posted
  bool pipelineFull = false;    // both slots hold a command: wait before reusing one
  uint32_t weightDone = 0;
  uint32_t blockNumber = 0;
  size_t checkIndex = 0;
  uint32_t lastChunkBytes = 0;
};

void CFlashProgrammer::LoadBlockList(const std::vector<LodBlock>& mainBlockList) {
  m_BlockList = mainBlockList;
  m_nBlockCount = static_cast<uint32_t>(m_BlockList.size());
  m_nCursor = 0;
}

void CFlashProgrammer::SumBlockWeights() {
  m_nTotalWeight = 0;
  for (const LodBlock& block : m_BlockList) m_nTotalWeight += BlockWeight(block.wordCount);
}

int CFlashProgrammer::Fail(int result, std::string reason) {
  m_strFailure = std::move(reason);
  return result;
}

bool CFlashProgrammer::CheckImage(const std::vector<uint32_t>& blockChecks) {
  // Every block that carries words gets a block-end record, except a first block that fits in
  // one chunk: its program record is the first command of the run, so the pipeline is not yet
  // full when its last chunk has gone out.
  size_t blockEnds = 0;
  bool first = true;
  for (uint32_t i = m_nCursor; i < m_nBlockCount && m_BlockList[i].valid != 0; ++i) {
    const LodBlock& block = m_BlockList[i];
    if (block.wordCount < 0 || static_cast<size_t>(block.wordCount) != block.words.size()) {
      m_strFailure = "block " + std::to_string(i) + " at " + Hex(block.address) + " claims " +
                     std::to_string(block.wordCount) + " words but holds " +
                     std::to_string(block.words.size()) + "; nothing was sent";
      return false;
    }
    if (block.wordCount > 0 && !(first && block.wordCount <= kDataBufferWords)) ++blockEnds;
    first = false;
  }
  if (blockEnds > blockChecks.size()) {
    m_strFailure = "the image needs " + std::to_string(blockEnds) +
                   " block check values but the table has " +
                   std::to_string(blockChecks.size()) + "; nothing was sent";
    return false;
  }
  return true;
}

bool CFlashProgrammer::WriteRecord(Run& run, const CommandRecord& record, const char* what) {
  const std::array<uint8_t, 20> bytes = EncodeCommandRecord(record);
  if (!run.monitor.SendHostFrame(kChannelRequest, kCommandSlotAddress[run.slot], bytes.data(),
                                 static_cast<int>(bytes.size()), kAccessWriteBytes)) {
    m_strFailure = std::string(what) + " record to slot " + std::to_string(run.slot) + ": " +
                   run.monitor.LastError();
    return false;
  }
  return true;
}

bool CFlashProgrammer::VerifyRecord(Run& run, const CommandRecord& record, const char* what) {
  const uint32_t expected[5] = {record.code, record.address, record.buffer, record.length,
                                record.check};
  uint32_t words[5] = {};
  if (!run.monitor.ReadMemoryWords(kCommandSlotAddress[run.slot], 5, words)) {
    m_strFailure = std::string(what) + " record in slot " + std::to_string(run.slot) +
                   ", reading it back: " + run.monitor.LastError();
    return false;
  }
  for (uint32_t i = 0; i < 5; ++i) {
    if (words[i] != expected[i]) {
      m_strFailure = std::string(what) + " record in slot " + std::to_string(run.slot) +
                     " reads back " + Hex(words[i]) + " instead of " + Hex(expected[i]) +
                     " at word " + std::to_string(i) + " (the record did not arrive whole)";
      return false;
    }
  }
  return true;
}

bool CFlashProgrammer::PostRecord(Run& run, const CommandRecord& record, const char* what) {
  // The chip must not see a half-written record as a command: the record goes in with code 0,
  // and only then does the code word arm it. Before arming, the record is read back: if its
  // write was lost, the code word would arm whatever record the slot still held (for a lost
  // block start, the previous block's program record, which would erase that block again).
  CommandRecord disarmed = record;
  disarmed.code = 0;
  if (!WriteRecord(run, disarmed, what)) return false;
  if (!VerifyRecord(run, disarmed, what)) return false;
  const std::array<uint8_t, 20> bytes = EncodeCommandRecord(record);
  if (!run.monitor.SendHostFrame(kChannelRequest, kCommandSlotAddress[run.slot], bytes.data(), 4,
                                 kAccessWriteBytes)) {
    m_strFailure = std::string(what) + " code word to slot " + std::to_string(run.slot) + ": " +
                   run.monitor.LastError();
    return false;
  }
  return true;
}

void CFlashProgrammer::ShowProgress(Run& run) {
  m_fProgress = m_nTotalWeight == 0 ? 100.0f
                                    : static_cast<float>(run.weightDone) * 100.0f /
                                          static_cast<float>(m_nTotalWeight);
  // Clamped before anything is shown, so the screen never shows more than 95 before the end.
  if (m_fProgress > 95.0f) {
    m_fProgress = 95.0f;
  } else if (m_fProgress < 1.0f) {
    m_fProgress = 1.0f;
  }
  run.display.ShowProgress(static_cast<int>(m_fProgress));
}

int CFlashProgrammer::ProgramFlash(HostMonitor& monitor, FlashDisplay& display,
                                   const std::vector<uint32_t>& blockChecks, Clock& clock) {
  m_strFailure.clear();
  if (!CheckImage(blockChecks)) return kImageRefused;
  monitor.ForgetHeldEvents();

  Run run{monitor, display};
  for (;;) {
    if (run.pipelineFull && !monitor.WaitHostEvent(kEventSlotFree + run.slot)) {
      return Fail(kSlotWaitFailed, "before block " + std::to_string(run.blockNumber) + ": " +
                                       monitor.LastError());
    }
    if (m_nCursor == m_nBlockCount) break;
    const LodBlock& block = m_BlockList[m_nCursor++];
    if (block.valid == 0) break;

    const std::string where = "block " + std::to_string(run.blockNumber) + " at " +
                              Hex(block.address);
    const uint8_t channel = DataChannelFor(run.blockNumber, m_nBlockCount);
    run.weightDone += BlockWeight(block.wordCount);

    if (!PostRecord(run, BlockStartRecord(block.address, run.slot), "block-start")) {
      return Fail(kRecordFailed, where + ": " + m_strFailure);
    }
    if (++run.posted == 2) run.pipelineFull = true;
    run.slot = 1 - run.slot;

    uint32_t flashAddress = block.address & kFlashAddressMask;
    int32_t remaining = block.wordCount;
    size_t wordOffset = 0;
    std::vector<uint8_t> bytes;
    while (remaining > 0) {
      const int32_t words = std::min<int32_t>(remaining, kDataBufferWords);
      run.lastChunkBytes = static_cast<uint32_t>(4 * words);
      const uint32_t buffer = kDataBufferAddress[run.chunks % 3];
      bytes.resize(run.lastChunkBytes);
      for (int32_t w = 0; w < words; ++w) {
        const uint32_t word = block.words[wordOffset + static_cast<size_t>(w)];
        for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<uint8_t>(word >> (8 * i));
      }
      const std::string chunk = where + ", chunk at word " + std::to_string(wordOffset);
      if (!monitor.SendHostFrame(channel, buffer, bytes.data(), static_cast<int>(bytes.size()),
                                 kAccessWriteBytes)) {
        return Fail(kChunkFailed, chunk + ": " + monitor.LastError());
      }
      wordOffset += static_cast<size_t>(words);
      remaining -= words;

      if (run.pipelineFull) {
        if (remaining == 0) {
          if (!WriteRecord(run, BlockEndRecord(buffer, run.lastChunkBytes,
                                               blockChecks[run.checkIndex]),
                           "block-end")) {
            return Fail(kRecordFailed, where + ": " + m_strFailure);
          }
          if (!monitor.WaitHostEvent(kEventBlockEnd)) {
            return Fail(kChunkFailed, where + ", after its block-end record: " +
                                          monitor.LastError());
          }
          ++run.checkIndex;
        } else if (!monitor.WaitHostEvent(kEventSlotFree + run.slot)) {
          return Fail(kSlotWaitFailed, chunk + ": " + monitor.LastError());
        }
      }

      if (!PostRecord(run, ProgramRecord(flashAddress, buffer, run.lastChunkBytes), "program")) {
        return Fail(kRecordFailed, where + ": " + m_strFailure);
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
  if (!WriteRecord(run, imageEnd, "image-end") || !VerifyRecord(run, imageEnd, "image-end")) {
    return Fail(kRecordFailed, m_strFailure);
  }

  // The chip finishes on its own after the image end. Only a controller still attached when the
  // pause is over counts as updated, and only then does the screen say so: a person never sees
  // 100 % and PASS turn into a failure.
  clock.SleepMs(kProgressPauseMs);
  if (!monitor.LinkUp()) {
    return Fail(kEndUnconfirmed,
                "the controller went away before the chip confirmed the end of the image");
  }
  m_fProgress = 100.0f;
  display.ShowCompleted();
  return kOk;
}

}  // namespace veltisp::btflash
