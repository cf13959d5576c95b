// Several key/value readers (one store per key/value chunk of a capture)
// presented as one: a key's values are the concatenation of its values in
// each reader, in reader order.
#pragma once

#include <cstdint>
#include <vector>

#include "profiler/capture/kv_store.h"

namespace QDMX {

class KVStoreReaderProxy final : public IKVStoreReader {
 public:
  KVStoreReaderProxy() = default;
  ~KVStoreReaderProxy() override;
  KVStoreReaderProxy(const KVStoreReaderProxy&) = delete;
  KVStoreReaderProxy& operator=(const KVStoreReaderProxy&) = delete;

  // Appends a reader and makes every reader active.
  bool AddReader(IKVStoreReader* reader);
  void SetOwnsReaders(bool owns) { ownsReaders_ = owns; }
  // Consults only the first n readers; returns the reader count.
  uint32_t SetActiveCount(uint32_t n);
  uint32_t GetReaderCount() const;
  const std::vector<IKVStoreReader*>& GetReaders() const { return readers_; }

  bool GetValue(const uint32_t* key, uint32_t keyCount, const uint32_t* hash, uint32_t* values,
                uint32_t* wordsPerValue, uint32_t* valueCount) override;
  const uint32_t* GetAllValues(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                               uint32_t* wordsPerValue, uint32_t* valueCount) override;
  bool GetValueAt(const uint32_t* key, uint32_t keyCount, const uint32_t* hash, uint32_t index,
                  uint32_t* values, uint32_t* wordsPerValue, uint32_t* valueCount) override;
  bool GetValueCount(const uint32_t* key, uint32_t keyCount, const uint32_t* hash,
                     uint32_t* valueCount) override;
  // Points reader number `selector` at the chunk.
  bool Attach(DataChunk* chunk, uint32_t selector) override;
  void ResetCache() override;
  std::vector<uint32_t>* GetValueBuffer() override { return &valueBuffer_; }

 private:
  // The summed value count of the active readers from `first` on that hold
  // the key; false on overflow.
  bool CountFrom(size_t first, size_t end, const uint32_t* key, uint32_t keyCount,
                 const uint32_t* hash, uint64_t* total);

  std::vector<IKVStoreReader*> readers_;
  bool ownsReaders_ = false;
  uint32_t activeCount_ = 0;
  std::vector<uint32_t> valueBuffer_;
};

}  // namespace QDMX
