#pragma once
// Sealed files: the encrypted, authenticated form of the credentials kept on this device
// (session.enc, secrets.enc). Layout: "TVN1", a 12-byte nonce, then the ChaCha20-Poly1305
// ciphertext with its 16-byte tag; the magic is the associated data. The key comes from
// HKDF-SHA256 over the machine identifier with the per-file salt, so a file copied to another
// machine, or whose salt changed, does not open.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "common/result.h"

namespace token {

using MachineId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::string_view kSealedMagic = "TVN1";
inline constexpr std::string_view kSealedInfo = "app.tolvane.desktop/session-file/v1";

// Byte strings are carried in std::string; nothing here assumes text.
std::string seal(const MachineId& machine, std::string_view salt, const Nonce& nonce, std::string_view plaintext);
// The plaintext, or nothing when the blob does not open (never says why).
std::optional<std::string> unseal(const MachineId& machine, std::string_view salt, std::string_view blob);

// The 16 bytes of /etc/machine-id; the build's fixed fallback identifier when it is unreadable.
MachineId machine_id();
// 32 hexadecimal digits (surrounding white space allowed) as 16 bytes; nothing otherwise.
std::optional<MachineId> parse_machine_id(std::string_view text);

// The folder of the credential files; nothing without HOME.
std::optional<std::filesystem::path> app_support_dir();
// Why a credential file could not be written when there is no such folder.
inline constexpr const char* kNoSupportDirReason = "HOME is not set, so there is no folder to keep it in";

// Replaces the file so that readers see the old or the new content: a 0600 temporary file
// ".tmp-{name}-{random}" beside it, synced, then renamed onto the path. A missing folder is
// created for the owner alone.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The start of the temporary names write_atomic uses for `path`: ".tmp-{name}-".
std::string temp_prefix_for(const std::filesystem::path& path);

// Where read_sealed reports a file it removed or kept aside (a default log until start-up sets
// the program's).
void report_drops_to(Logger log);

enum class SealedStatus { no_file, dropped, plaintext, unreadable };
struct SealedRead {
  SealedStatus status = SealedStatus::no_file;
  std::string plaintext;  // only for SealedStatus::plaintext
  std::string reason;     // only for SealedStatus::unreadable: which file, and why
};

// What becomes of a sealed file that is read but does not open: removed, or kept beside as
// "{name}.unreadable-{unix seconds}" together with its salt (which a later write then makes anew),
// so that what it holds can still be recovered where it was sealed.
enum class Unopened { remove, keep_aside };

// Opens folder/sealed_name with the salt in folder/salt_name. A missing sealed file reads as no
// file. A sealed file or salt that is there but cannot be read (no permission, not a regular file)
// reads as unreadable with the reason, and both files stay as they are. A sealed file that does
// not open is removed or kept aside as `unopened` says, logged with its name and why, and reads as
// dropped; so is one whose salt is missing when it is kept aside (removing asks for a salt that
// is there: without one, it reads as no file and stays). When it cannot be kept aside it reads as
// unreadable.
SealedRead read_sealed(const std::filesystem::path& folder, const std::string& sealed_name,
                       const std::string& salt_name, Unopened unopened = Unopened::remove);
// Keeps folder/sealed_name aside as an unopened file is kept (with its salt when `with_salt`), for
// a file that opened but whose content this version cannot use; `why` goes into the log line.
// Reads as dropped, or as unreadable with the reason when the file could not be moved.
SealedRead keep_sealed_aside(const std::filesystem::path& folder, const std::string& sealed_name,
                             const std::string& salt_name, const std::string& why, bool with_salt);
// Seals with the folder's salt (made once, reused while it holds 32 bytes) and a fresh nonce, and
// writes atomically. Fails, saying which file and why, when the sealed file was not written.
Result<> write_sealed(const std::filesystem::path& folder, const std::string& sealed_name,
                      const std::string& salt_name, std::string_view plaintext);

}  // namespace token
