#pragma once

// How much the disk can still take, for work that would otherwise write until it is full
// (an archive expanding, a render): it asks first and refuses what cannot fit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

// Bytes an unprivileged writer may still put on the file system of `path`, or of its
// nearest existing parent folder; nullopt when the system does not say. Any thread.
std::optional<uint64_t> VNFreeBytes(std::filesystem::path path);

// Tests: a query VNFreeBytes answers with in place of the file system (a disk nearly
// full), until it is set to none again.
using VNFreeBytesQuery = std::function<std::optional<uint64_t>(const std::filesystem::path& path)>;
void VNSetFreeBytesQuery(VNFreeBytesQuery query);

// The most an archive may expand to under `destination`: `absolute`, and no more than the
// free space less some room left for recording (a tenth of it, at least 256 MB). Any thread.
uint64_t VNExpansionLimit(const std::filesystem::path& destination, uint64_t absolute);
