// Newest window of values produced by a collector, handed to the analyzer through a triple buffer.
// Element type: std::complex<float> (spectral bins) or float (samples).
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/triple_buffer.h"
#include "dsp/buffer.h"

namespace dsp {

template <class E>
struct FrameSlot {
  Buffer<E> data;     // capacity elements
  size_t filled = 0;  // real values, oldest first; zeros after them (only the writer writes a slot)
};

template <class E>
class FrameRingReader {
 public:
  FrameRingReader() = default;
  explicit FrameRingReader(veq::TripleReader<FrameSlot<E>> r) : reader_(std::move(r)) {}

  // The newest published window, or the one read last time; null only before the first publication.
  const FrameSlot<E>* read_newest() { return reader_.latest(); }

 private:
  veq::TripleReader<FrameSlot<E>> reader_;
};

template <class E>
class FrameRingWriter {
 public:
  FrameRingWriter() = default;

  // Appends values (dropping the oldest stored ones when full) and publishes the window.
  void append_and_publish(std::span<const E> values) {
    append(values);
    publish();
  }

  // Appends values without publishing: publishing copies the whole window, so a writer that only
  // needs its last window seen (nobody reading in between) appends the others and publishes once.
  void append(std::span<const E> values) {
    if (values.empty()) return;  // an empty span may carry a null pointer, which memcpy must not get
    const size_t cap = ring_.size();
    if (values.size() >= cap) {
      values = values.subspan(values.size() - cap);
      read_ = write_;
    }
    const size_t excess = len() + values.size() > cap ? len() + values.size() - cap : 0;
    read_ = (read_ + excess) % (2 * cap);
    const size_t at = write_ % cap;
    const size_t first = values.size() < cap - at ? values.size() : cap - at;
    std::memcpy(ring_.data() + at, values.data(), first * sizeof(E));
    std::memcpy(ring_.data(), values.data() + first, (values.size() - first) * sizeof(E));
    write_ = (write_ + values.size()) % (2 * cap);
  }

  // Publishes the stored window.
  void publish() {
    copy_to_back_slot();
    writer_.publish();
  }

  // Drops every stored value and publishes an all-zero window.
  void clear() {
    read_ = write_;
    FrameSlot<E>& slot = writer_.input();
    // Past `filled` a slot holds zeros already.
    std::memset(static_cast<void*>(slot.data.data()), 0, slot.filled * sizeof(E));
    slot.filled = 0;
    writer_.publish();
  }

  size_t len() const {
    const size_t wrap = 2 * ring_.size();
    return (write_ + wrap - read_) % wrap;
  }
  size_t capacity() const { return ring_.size(); }

 private:
  template <class U>
  friend class FrameRing;

  void copy_to_back_slot() {
    FrameSlot<E>& slot = writer_.input();
    const size_t cap = ring_.size(), n = len();
    const size_t at = read_ % cap;
    const size_t first = n < cap - at ? n : cap - at;
    std::memcpy(static_cast<void*>(slot.data.data()), ring_.data() + at, first * sizeof(E));
    std::memcpy(static_cast<void*>(slot.data.data() + first), ring_.data(), (n - first) * sizeof(E));
    // Past `filled` a slot holds zeros already: only a longer window published there before leaves
    // values to clear.
    if (slot.filled > n) std::memset(static_cast<void*>(slot.data.data() + n), 0, (slot.filled - n) * sizeof(E));
    slot.filled = n;
  }

  veq::TripleWriter<FrameSlot<E>> writer_;
  Buffer<E> ring_;
  size_t read_ = 0;
  size_t write_ = 0;
};

template <class E>
class FrameRing {
 public:
  // The writer has published slot 0 (capacity zeros, filled 0) once, so a reader always finds a window.
  static veq::Result<FrameRing> create(size_t capacity) {
    if (capacity == 0 || capacity > SIZE_MAX / 2 / sizeof(E)) {
      return veq::Error::make(veq::ErrorKind::Invalid, "frame ring capacity %zu is out of range", capacity);
    }
    auto pair = veq::TripleBuffer<FrameSlot<E>>::create_with([&](FrameSlot<E>& slot) -> veq::Status<> {
      VEQ_ASSIGN(slot.data, Buffer<E>::zeroed(capacity));
      slot.filled = 0;
      return veq::Status<>::Ok();
    }, [] { return veq::Error::make(veq::ErrorKind::OutOfMemory, "%s", veq::TripleBufferError{}.message()); });
    if (!pair.ok()) return pair.error();
    FrameRing fr;
    VEQ_ASSIGN(fr.writer.ring_, Buffer<E>::zeroed(capacity));
    fr.writer.writer_ = std::move(pair.value().writer);
    fr.writer.writer_.publish();
    fr.reader.emplace(std::move(pair.value().reader));
    return fr;
  }

  FrameRingWriter<E> writer;
  std::optional<FrameRingReader<E>> reader;  // moved out to the analyzer
};

}  // namespace dsp
