// Multi-byte fields of on-disk records: little-endian (the PC's own records and most
// containers), big-endian (file systems written by big-endian machines, qcow2, VHD). Each
// record's fields are declared once as `field`s at their offsets, and read through them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline uint16_t get_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const unsigned char* p) { return uint64_t{get_le32(p + 4)} << 32 | get_le32(p); }
inline uint16_t get_be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         static_cast<uint32_t>(p[3]);
}
inline uint64_t get_be64(const unsigned char* p) { return uint64_t{get_be32(p)} << 32 | get_be32(p + 4); }

inline void put_le16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void put_le64(unsigned char* p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// One field of a record: its offset in the record and, by its type, its width.
template <class T>
struct field {
  static constexpr size_t width = sizeof(T);
  size_t offset;
  // The field's end: how many bytes of the record a reader of it needs.
  constexpr size_t end() const { return offset + sizeof(T); }
};

// The field `f` of the record at `record`, in the given byte order.
template <class T>
T read_field(const unsigned char* record, field<T> f, bool big_endian = false) {
  const unsigned char* p = record + f.offset;
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(*p);
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(big_endian ? get_be16(p) : get_le16(p));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(big_endian ? get_be32(p) : get_le32(p));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(big_endian ? get_be64(p) : get_le64(p));
  }
}
template <class T>
T read_be_field(const unsigned char* record, field<T> f) { return read_field(record, f, true); }
template <class T>
void write_le_field(unsigned char* record, field<T> f, std::type_identity_t<T> v) {
  if constexpr (sizeof(T) == 1) {
    record[f.offset] = static_cast<unsigned char>(v);
  } else if constexpr (sizeof(T) == 2) {
    put_le16(record + f.offset, static_cast<uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    put_le32(record + f.offset, static_cast<uint32_t>(v));
  } else {
    static_assert(sizeof(T) == 8);
    put_le64(record + f.offset, static_cast<uint64_t>(v));
  }
}

// Element `i` of an array field whose first element is `first`.
template <class T>
constexpr field<T> element(field<T> first, size_t i) { return {first.offset + i * sizeof(T)}; }
