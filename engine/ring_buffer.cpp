/*
 * Keeps a byte queue in a heap record whose read position, write position and count are updated
 * together. A write copies in at write_pos and, when the total exceeds the capacity, moves
 * read_pos past the bytes it has just overwritten. A read copies out from read_pos and lowers the
 * count. Both split their copy in two where the storage ends. There is no locking, so calls on one
 * buffer must not overlap.
 */
#include "engine/ring_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reports a NULL buffer handed to `function`; every operation then returns 0.
bool MissingBuffer(const CircleBufMemPool* buffer, const char* function) {
  if (buffer != nullptr) {
    return false;
  }
  printf("%s: CircleBufMemPool is NULL\n", function);
  return true;
}

}  // namespace

// Zeroed memory from calloc gives both positions and the count their empty state. A size of 0
// still reserves one byte, because malloc(0) may return NULL and would look like a failed
// reservation.
CircleBufMemPool* createRingBuff(uint32_t size) {
  CircleBufMemPool* buffer = static_cast<CircleBufMemPool*>(calloc(1, sizeof(CircleBufMemPool)));
  if (buffer == nullptr) {
    return nullptr;
  }
  buffer->magic = kRingBuffMagic;
  // A failed reservation leaves data NULL, which write and read refuse.
  buffer->data = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  buffer->capacity = size;
  return buffer;
}

uint32_t writeRingBuff(CircleBufMemPool* buffer, const void* source, uint32_t elementLen) {
  if (MissingBuffer(buffer, "writeRingBuff")) {
    return 0;
  }
  // Refusing anything longer than the capacity keeps the copy below to at most one wrap.
  if (elementLen > buffer->capacity || buffer->data == nullptr) {
    printf("writeRingBuff: elementLen is too long, or CircleBufMemPool's data is NULL\n");
    return 0;
  }
  if (source == nullptr) {
    printf("writeRingBuff: srcBuff is NULL\n");
    return 0;
  }
  const uint8_t* src = static_cast<const uint8_t*>(source);
  // Sums are taken in 64 bits so a capacity near 2^32 cannot wrap them.
  const uint64_t capacity = buffer->capacity;
  const uint64_t end = uint64_t{buffer->write_pos} + elementLen;
  if (end < capacity) {
    memcpy(buffer->data + buffer->write_pos, src, elementLen);
    buffer->write_pos = static_cast<uint32_t>(end);
  } else {
    // With capacity 8, write_pos 6 and 4 bytes, end is 10: 2 bytes fill the tail, 2 go to the
    // start and write_pos becomes 2. When end equals the capacity the second copy is empty and
    // write_pos returns to 0, so it stays below the capacity.
    const uint32_t tail = buffer->capacity - buffer->write_pos;
    memcpy(buffer->data + buffer->write_pos, src, tail);
    memcpy(buffer->data, src + tail, static_cast<size_t>(end - capacity));
    buffer->write_pos = static_cast<uint32_t>(end - capacity);
  }
  const uint64_t filled = uint64_t{buffer->count} + elementLen;
  if (filled > capacity) {
    printf("writeRingBuff: elementLen is too long! The addition of new data has led to the depletion "
           "of the RingBuff and the need to overwrite old data\n");
    // The oldest byte moves on by the overflow. With capacity 8, read_pos 1 and count 6, writing 4
    // gives filled 10, so read_pos becomes 3, which is also the new write_pos of a full buffer.
    buffer->read_pos = static_cast<uint32_t>((buffer->read_pos + filled - capacity) % capacity);
    buffer->count = buffer->capacity;
  } else {
    buffer->count = static_cast<uint32_t>(filled);
  }
  return elementLen;
}

uint32_t readRingBuff(CircleBufMemPool* buffer, void* destination, uint32_t length) {
  if (MissingBuffer(buffer, "readRingBuff")) {
    return 0;
  }
  if (buffer->data == nullptr) {
    printf("readRingBuff: CircleBufMemPool's data is NULL\n");
    return 0;
  }
  if (destination == nullptr) {
    printf("readRingBuff: destBuff is NULL\n");
    return 0;
  }
  uint8_t* dest = static_cast<uint8_t*>(destination);
  // A request beyond the stored count is cut to it, so an empty buffer gives 0.
  const uint32_t n = length < buffer->count ? length : buffer->count;
  const uint64_t end = uint64_t{buffer->read_pos} + n;
  if (end > buffer->capacity) {
    const uint32_t tail = buffer->capacity - buffer->read_pos;
    memcpy(dest, buffer->data + buffer->read_pos, tail);
    memcpy(dest + tail, buffer->data, n - tail);
    buffer->read_pos = static_cast<uint32_t>(end - buffer->capacity);
  } else {
    memcpy(dest, buffer->data + buffer->read_pos, n);
    buffer->read_pos = static_cast<uint32_t>(end);
  }
  buffer->count -= n;
  return n;
}

uint32_t resetRingBuff(CircleBufMemPool* buffer) {
  if (MissingBuffer(buffer, "resetRingBuff")) {
    return 0;
  }
  const uint32_t had = buffer->count;
  buffer->read_pos = 0;
  buffer->write_pos = 0;
  buffer->count = 0;
  if (buffer->data != nullptr) {
    memset(buffer->data, 0, buffer->capacity);
  }
  return had;
}

uint32_t countRingBuff(const CircleBufMemPool* buffer) {
  if (MissingBuffer(buffer, "countRingBuff")) {
    return 0;
  }
  return buffer->count;
}

void destroyRingBuff(CircleBufMemPool* buffer) {
  if (MissingBuffer(buffer, "destroyRingBuff")) {
    return;
  }
  // The storage goes first, since its pointer is lost with the record.
  free(buffer->data);
  free(buffer);
}
