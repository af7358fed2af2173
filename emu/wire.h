// Byte-level building blocks of the emulated controller, written from the device's side: the
// CRC-32 the flash routine checks blocks with, and the escaping of the host-monitor tunnel in both
// directions. The emulator shares no code with the tool on purpose, so that a mistake made on one
// side cannot be mirrored on the other and go unnoticed. Nothing here knows about reports,
// sessions or sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltisp::emu {

// Escape byte of the tunnel: 0x11, 0x13 and 0x5C travel as 0x5C followed by (0xFF - byte).
constexpr uint8_t kEscape = 0x5C;

// The zlib CRC-32 (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF).
// Crc32Update carries the running register between pieces: start with kCrc32Init, feed the
// pieces in order, and finish with Crc32Final.
constexpr uint32_t kCrc32Init = 0xFFFFFFFFu;
uint32_t Crc32Update(uint32_t state, std::span<const uint8_t> bytes);
constexpr uint32_t Crc32Final(uint32_t state) { return state ^ 0xFFFFFFFFu; }
uint32_t Crc32(std::span<const uint8_t> bytes);

// Appends `byte` to `out`, escaped when it is one of the three reserved values.
void AppendEscaped(std::vector<uint8_t>& out, uint8_t byte);

// Undoes the escaping of a whole received frame. Empty result when the input holds an escape
// byte followed by anything but 0xEE, 0xEC or 0xA3, ends in a lone escape byte, or carries a raw
// 0x11 or 0x13 (a sender that escapes correctly never lets those through).
std::optional<std::vector<uint8_t>> Unescape(std::span<const uint8_t> escaped);

}  // namespace veltisp::emu
