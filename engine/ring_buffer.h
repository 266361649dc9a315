// A byte ring buffer of fixed capacity; a write that does not fit overwrites the oldest bytes.
#ifndef ORVEL_ZELKOR_ENGINE_RING_BUFFER_H
#define ORVEL_ZELKOR_ENGINE_RING_BUFFER_H

#include <cstdint>

constexpr uint64_t kRingBuffMagic = 0x12ff8e5;

struct CircleBufMemPool {
  uint64_t magic;
  uint8_t* data;       // capacity bytes, owned; not cleared at creation
  uint32_t capacity;
  uint32_t read_pos;   // oldest stored byte; may equal capacity, which reads as 0
  uint32_t write_pos;  // where the next byte goes; below capacity
  uint32_t count;      // bytes stored
};

// An empty buffer of `size` bytes, or NULL when the record cannot be reserved.
CircleBufMemPool* createRingBuff(uint32_t size);

// Appends elementLen bytes, overwriting the oldest when they do not fit; returns elementLen, or 0
// when refused (too long, no storage, NULL buffer or source).
uint32_t writeRingBuff(CircleBufMemPool* buffer, const void* source, uint32_t elementLen);

// Moves up to length of the oldest bytes into destination; returns how many, 0 when refused.
uint32_t readRingBuff(CircleBufMemPool* buffer, void* destination, uint32_t length);

// Empties the buffer, zero-fills its storage and returns the count it had.
uint32_t resetRingBuff(CircleBufMemPool* buffer);

// Bytes stored.
uint32_t countRingBuff(const CircleBufMemPool* buffer);

// Releases the storage and the record.
void destroyRingBuff(CircleBufMemPool* buffer);

#endif
