// The emulated controller as a pure state machine: it takes the HID output reports the tool
// writes, plays the part of the controller's Bluetooth chip (host-monitor tunnel, word reads, byte
// writes, the flash-programming mailbox and a 1 MiB NOR flash) and answers with the input reports a
// chip would send. It does no I/O and starts no threads, so the same model can be served over a
// Unix socket (VirtualController), a kernel HID device, or driven report by report from a test.
//
// It is written from the device's side only and shares no code with the tool: when the tool and
// this model agree, they agree on the wire bytes, not on a common helper. It is not thread-safe;
// whoever serves it serialises the calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltisp::emu {

constexpr size_t kReportSize = 64;
using Report = std::array<uint8_t, kReportSize>;

// Memory map of the chip as far as the tool reaches it.
constexpr uint32_t kChipIdAddress = 0xA1A26000;
constexpr uint32_t kDefaultChipId = 0x58560000;
constexpr uint32_t kCommandSlotAddress[2] = {0x81C02790, 0x81C027A4};
constexpr uint32_t kCommandSlotSize = 20;
constexpr uint32_t kDataBufferAddress[3] = {0xA1C02800, 0xA1C04800, 0xA1C06800};
constexpr uint32_t kDataBufferSize = 8192;
constexpr uint32_t kFlashSize = 1u << 20;
constexpr uint32_t kEraseSize = 0x10000;

// Mailbox command codes and the markers that stand in the address word of the records with code 0.
constexpr uint32_t kCodeProgram = 1;
constexpr uint32_t kCodeBlockStart = 2;
constexpr uint32_t kBlockEndMarker = 0xFBFBFBFB;
constexpr uint32_t kImageEndMarker = 0xFAFAFAFA;

// Events the chip sends on its own (tag 0, 4-byte value).
constexpr uint32_t kEventSlotFree0 = 0xF0;  // + slot number
constexpr uint32_t kEventBlockChecked = 0xF3;

// The closing packet the tool writes when it lets go of the controller: bytes 1..4 hold this
// command code little-endian, bytes 5..8 a packet number.
constexpr uint32_t CMD_CLOSE_LINK = 0xAB;

// The unescaped frame one report carries whole (a single chunk, flag "last"): start byte, length,
// flow byte, what the length counts after it, checksum. nullopt, with `why` for a person, when the
// report carries no such frame or its length, flow byte or checksum is wrong.
std::optional<std::vector<uint8_t>> WholeFrame(const Report& report, std::string& why);

// Empty when the report is one the chip sends (report ID 0, the reply channel, a whole frame as
// above), else what is wrong with it.
std::string WhyNotAChipAnswer(const Report& report);

// What a flash that still holds old firmware reads at `offset` before any erase. Never 0xFF and
// always with the top bit clear, so programming without erasing first leaves visible damage.
uint8_t OldFirmwareByte(uint32_t offset);

// Misbehaviour to inject. Report numbers count from 1 within a session (output reports: every
// datagram the tool sends; input reports: every report the model answers with); 0 switches a fault
// off. Each numbered fault fires once in the model's life, so a retry in a later session succeeds.
struct FaultPlan {
  uint32_t drop_output = 0;    // output report N is lost: not looked at at all
  uint32_t corrupt_input = 0;  // input report N carries a body byte flipped, so its checksum fails
  uint32_t silent_after = 0;   // report N is still served; after it the chip hangs (no answers,
                               // no effects) until the session ends
  uint32_t unplug_after = 0;   // report N takes effect, then the controller is pulled out before
                               // it can answer (Stats().unplug_requested tells the server)
  bool bad_check = false;      // every block-end check fails (no 0xF3 event ever)
};

struct Recording;

struct ControllerConfig {
  uint32_t chip_id = kDefaultChipId;  // the identification word at kChipIdAddress
  FaultPlan faults;
  // When set, the model plays back this recording instead of the chip (recording.h): each output
  // report must be the next one the recording holds and is answered with what the tool read after
  // it; the first that differs stops the replay (Stats().replay_divergence says where and how),
  // and a "gone" in the recording pulls the controller out (Stats().unplug_requested). The chip
  // id and the faults are not used then.
  std::shared_ptr<const Recording> replay;
};

// Counts over the model's whole life unless marked "this session".
struct ControllerStats {
  uint32_t sessions = 0;        // sessions begun (BeginSession calls)
  uint32_t output_reports = 0;  // datagrams received, dropped ones included
  uint32_t input_reports = 0;   // reports answered with
  uint32_t frames_accepted = 0;
  uint32_t frames_rejected = 0;  // bad start byte, length, flow byte, checksum, escape, chunking
  uint32_t word_reads = 0;
  uint32_t byte_writes = 0;                  // write frames carried out
  std::map<uint8_t, uint32_t> write_frames_by_channel;  // channel byte -> write frames
  uint32_t block_starts = 0;
  uint32_t programs = 0;
  uint32_t block_ends = 0;
  uint32_t image_ends = 0;
  uint32_t records_rejected = 0;  // records naming no buffer, too long, or outside the flash
  std::vector<uint32_t> check_values;  // of every block-end record, in arrival order
  uint32_t checks_passed = 0;
  uint32_t checks_failed = 0;
  std::vector<uint32_t> events;  // event codes sent, in order
  uint32_t closing_packets = 0;
  uint32_t closing_packet_number = 0;  // of the latest closing packet
  bool session_ended = false;          // this session: the closing packet arrived
  bool update_complete = false;        // an image-end record arrived after the last block start
  bool unplug_requested = false;       // this session: the unplug fault fired (or the replay
                                       // reached the recording's unplug)
  uint32_t replayed_outputs = 0;       // replay: output reports that matched the recording
  std::string replay_divergence;       // replay: the first report that did not, for a person
  bool replay_finished = false;        // replay: every report the tool wrote in it came again
  size_t replay_changed_line = 0;      // replay: the answer the tool was given before the
                                       // difference that the chip cannot have sent (the capture
                                       // was edited there), its line; 0 if none
};

class ControllerModel {
 public:
  explicit ControllerModel(ControllerConfig config = {});

  // A new connection: report numbering restarts and any half-received frame is forgotten. The
  // flash, the chip memory and the counts persist, as they would across a USB reconnect.
  void BeginSession();

  // Takes one output report as it crosses the HID driver (64 bytes, report ID in byte 0) and
  // returns the input reports the chip answers with, in order, each 64 bytes with report ID 0.
  // Reports of another size are logged and ignored.
  std::vector<Report> OnOutputReport(const uint8_t* data, size_t len);

  const ControllerStats& Stats() const { return stats_; }
  const std::vector<uint8_t>& Flash() const { return flash_; }
  // One line of text per thing the chip did or refused, oldest first (capped at kMaxLogLines).
  const std::vector<std::string>& Log() const { return log_; }
  static constexpr size_t kMaxLogLines = 100000;

  // Chip memory as the tool would read it (unmapped addresses read as 0).
  uint8_t PeekByte(uint32_t address) const;
  uint32_t PeekWord(uint32_t address) const;

 private:
  struct Region {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };

  void Note(std::string line);
  void RejectFrame(const std::string& why);
  void OnFrameChunk(uint8_t channel, uint8_t flag, const uint8_t* chunk, size_t len);
  void OnFrame(uint8_t channel, const std::vector<uint8_t>& escaped);
  void OnRead(uint32_t address, const std::vector<uint8_t>& data);
  void OnWrite(uint8_t channel, uint32_t address, const std::vector<uint8_t>& data);
  uint8_t* ByteAt(uint32_t address);
  void PokeByte(uint32_t address, uint8_t value);
  void OnSlotWritten(int slot, bool code_written, bool marker_written);
  void TakeBlockStart(int slot, uint32_t address);
  void TakeProgram(int slot, uint32_t address, uint32_t buffer, uint32_t length);
  void TakeBlockEnd(uint32_t buffer, uint32_t length, uint32_t check);
  void TakeImageEnd();
  const std::vector<uint8_t>* BufferAt(uint32_t address) const;
  void SendFrame(uint8_t tag, const std::vector<uint8_t>& value);
  void SendEvent(uint32_t code);
  // A 64-byte report that is the closing packet ends the session (counted in the stats); true
  // when it was one.
  bool TakeClosingPacket(const uint8_t* data);
  std::vector<Report> Replay(const uint8_t* data, size_t len);
  void Diverge(std::string what);

  ControllerConfig config_;
  ControllerStats stats_;
  std::vector<uint8_t> flash_;
  std::vector<Region> regions_;            // chip id word, command slots, data buffers
  std::map<uint32_t, uint8_t> other_memory_;  // whatever else the tool writes
  std::vector<std::string> log_;

  // This session.
  uint32_t output_count_ = 0;
  uint32_t input_count_ = 0;
  bool silent_ = false;
  bool frame_open_ = false;
  uint8_t frame_channel_ = 0;
  std::vector<uint8_t> frame_;  // escaped bytes gathered so far
  std::vector<Report> replies_;  // answers to the output report being handled

  // Replay: the recording's next step (a report the tool wrote, a "gone", or the end).
  size_t replay_next_ = 0;

  // Faults that have fired already.
  bool dropped_ = false;
  bool corrupted_ = false;
  bool went_silent_ = false;
  bool unplugged_ = false;

  // The block being programmed: the CRC register over what program records wrote since the
  // latest block start.
  bool in_block_ = false;
  uint32_t block_crc_ = 0;
};

}  // namespace veltisp::emu
