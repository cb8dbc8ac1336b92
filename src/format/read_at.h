// Reading an installer file, or any byte source, at given offsets: the one
// access the file format's readers have, so that the same reader serves a
// file on disk, bytes in memory and a range of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Reads exactly length bytes at offset into out; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// The unsigned little-endian number of bytes (at most 8) at pos in s, which
// the caller has checked holds them.
uint64_t little_endian(const std::string& s, size_t pos, size_t bytes);

// A ReadAt over the file open as fd (pread, retried when interrupted).
ReadAt file_reader(int fd);

// A ReadAt over the bytes of data, which must outlive it.
ReadAt memory_reader(const std::string& data);

// A ReadAt over the size bytes that read gives from start on.
ReadAt range_reader(const ReadAt& read, uint64_t start, uint64_t size);
