// The three integrity checks of an entry: CRC-32/ISO-HDLC over the header,
// CRC-16/IBM-3740 over the blob, SHA-256 (FIPS 180-4) over the data.  The CRC
// tables are built at compile time; every function may be called from
// several threads at once.
#pragma once
#include <cstdint>

// Kept for callers that prepared the tables; nothing left to prepare.
void crc32_init();
// CRC-32/ISO-HDLC; 0 for length 0; check value of "123456789" is 0xCBF43926.
uint32_t crc32_compute(const uint8_t* data, uint64_t length);

void crc16_init();  // as crc32_init
// CRC-16/IBM-3740; 0xFFFF for length 0; check value of "123456789" is 0x29B1.
uint16_t crc16_compute(const uint8_t* data, uint64_t length);
// Continues a CRC-16 over more bytes: crc16_compute(a + b) equals
// crc16_update(crc16_compute(a), b).
uint16_t crc16_update(uint16_t crc, const uint8_t* data, uint64_t length);

struct Sha256Context {
  uint32_t state[8];
  uint64_t bit_length;  // message length so far, counted in whole blocks
  uint8_t block[64];
  uint32_t block_used;  // bytes pending in block
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const uint8_t* data, uint64_t length);
void sha256_final(Sha256Context* ctx, uint8_t digest[32]);
// One-shot digest of a buffer.
void sha256_buffer(const uint8_t* data, uint64_t length, uint8_t digest[32]);

// The SHA-256 block function: the CPU's SHA extensions where present (chosen
// on first use), else the portable code.  Tests force one with
// sha256_use_hardware; it returns 0, or -1 when the CPU lacks the extensions
// (the choice is then unchanged).
bool sha256_hardware_supported();
int sha256_use_hardware(bool use);
