// The record beside a scan's output (OUT.scan-id): what the rows were made from (digests of the
// design's bytes and of the template job as read, and every option that changes a row), so a
// resume onto rows of another design, template or duration is refused, saying what changed.
// The CSV itself stays free of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/job.h"

namespace scan {

/// Named values, one per line "name value" in the file, in this order.
using ScanRecord = std::vector<std::pair<std::string, std::string>>;

/// The 64-bit FNV-1a digest of bytes, as 16 hex digits.
std::string digestOf(std::string_view bytes);

/// The digest of everything a job holds (its inputs as read), so two templates read into the
/// same job agree and any changed value, file or setting differs.
std::string jobDigest(const driver::Job& job);

/// The record's file beside the output: OUT.scan-id.
std::filesystem::path recordPath(const std::filesystem::path& out);

/// Replaces the record file whole (a link at its name is replaced, never written through).
void writeRecord(const std::filesystem::path& out, const ScanRecord& record);

/// The record beside the output; nothing when there is none. Throws for a record that is a
/// link, no regular file or unreadable.
std::optional<ScanRecord> readRecord(const std::filesystem::path& out);

/// Empty when the two agree; otherwise what differs, in words ("the design's rows differ
/// (its header is the same)", "--tmax was 24, now 48", ...).
std::string recordDifference(const ScanRecord& kept, const ScanRecord& now);

}  // namespace scan
