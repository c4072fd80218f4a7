#pragma once
// CUpdateChecker: one update check per start, on a thread of its own.
//
// Below the base URL (the setting Config/UpdateUrl) the server publishes:
//   castreceiver-version.txt        the newest version ("1.0.1.5")
//   castreceiver-update-info.txt    the release notes, shown as they are
//   castreceiver-update.deb         the new program (an installer package)
//   castreceiver-update.deb.sig     64 bytes: the Ed25519 signature of the
//                                   SHA-512 digest of the .deb
// The check reads the version and the notes (at most 4095 bytes each),
// compares the version with the running one and, when it is newer, streams
// the program to "<dir>/castreceiver-update.deb.part" while hashing it,
// checks the signature against the built-in public key, renames the file to
// its final name and asks the user. On consent it opens the file with
// xdg-open and asks the application to end.
//
// Safety: an empty base URL means no check at all (Start returns false and
// nothing is connected). A base URL that is not https is refused unless its
// host is loopback. Redirects are not followed. A missing or wrong signature
// deletes the download and ends the check with 4.
//
// Stop (any thread but the update thread) ends a running check within about
// a second: transfers abort from libcurl's progress callback, and a question
// still waiting for the user is abandoned.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Result codes of one check.
inline constexpr int KV_UPDATE_STARTED = 0;         // downloaded, accepted and opened
inline constexpr int KV_UPDATE_NO_SERVER = 1;       // no connection (or a base URL that is refused)
inline constexpr int KV_UPDATE_REQUEST_FAILED = 2;  // a file could not be requested
inline constexpr int KV_UPDATE_EMPTY_TEXT = 3;      // the version file or the notes were empty
inline constexpr int KV_UPDATE_SAVE_FAILED = 4;     // the program could not be saved or is not signed
inline constexpr int KV_UPDATE_NO_VERSION = 5;      // the running version is unknown
inline constexpr int KV_UPDATE_NOT_NEEDED = 6;
inline constexpr int KV_UPDATE_DECLINED = 7;        // the user said No, or could not be asked

inline constexpr const char* KV_UPDATE_VERSION_FILE = "castreceiver-version.txt";
inline constexpr const char* KV_UPDATE_NOTES_FILE = "castreceiver-update-info.txt";
inline constexpr const char* KV_UPDATE_PROGRAM_FILE = "castreceiver-update.deb";
inline constexpr const char* KV_UPDATE_SIGNATURE_SUFFIX = ".sig";

using KvUpdatePublicKey = std::array<uint8_t, 32>;  // raw Ed25519 public key

// The release key built into the program; all zero means no key is built in,
// and then every download is refused.
const KvUpdatePublicKey& KvBuiltInUpdateKey();

// true when `baseUrl` may be used: https, or http to a loopback host
// (127.0.0.0/8, localhost, ::1).
bool KvUpdateUrlAllowed(std::string_view baseUrl);

// The question's caption and text for `version` and `notes`.
std::string KvUpdateQuestionCaption();
std::string KvUpdateQuestionText(std::string_view version, std::string_view notes);

enum class KvConsent { kYes, kNo, kNotAsked };

struct KvUpdateSettings {
    std::string baseUrl;         // empty: no check
    std::string currentVersion;  // "1.0.1.4"; empty ends the check with 5
    std::string downloadDir;     // where the program is saved
    KvUpdatePublicKey publicKey = KvBuiltInUpdateKey();
    std::chrono::milliseconds openWait{500};  // between opening the download and ending the application
    uint64_t maxProgramBytes = uint64_t{1} << 30;
};

struct KvUpdateHooks {
    // On the update thread: asks the user; gives up (kNotAsked) once `stop`
    // is set. Unset: not asked.
    std::function<KvConsent(const std::string& caption, const std::string& text, const std::atomic<bool>& stop)> ask;
    // Opens the downloaded file; unset: xdg-open. false when it could not.
    std::function<bool(const std::string& path)> open;
    // Asks the application to end (any thread).
    std::function<void()> endApplication;
};

class CUpdateChecker {
public:
    CUpdateChecker() = default;
    ~CUpdateChecker() { Stop(); }
    CUpdateChecker(const CUpdateChecker&) = delete;
    CUpdateChecker& operator=(const CUpdateChecker&) = delete;

    // Starts the update thread ("softwareUpdate"), which runs CheckForUpdate
    // once and logs DEBUG "softwareUpdate.ret=%d". false (nothing started)
    // when the base URL is empty or a check was started before.
    bool Start(KvUpdateSettings settings, KvUpdateHooks hooks);
    // Ends a running check (bounded, see above) and joins its thread.
    void Stop();

    // Runs one check on the calling thread and returns its result code.
    int CheckForUpdate(const KvUpdateSettings& settings, const KvUpdateHooks& hooks);

    // The last check's result, -1 while none has ended.
    int LastResult() const { return m_nLastResult.load(std::memory_order_acquire); }
    // Bytes of the last program download written to disk.
    uint64_t DownloadedBytes() const { return m_ullDownloaded.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bStop{false};     // any thread
    std::atomic<int> m_nLastResult{-1};   // written by the checking thread
    std::atomic<uint64_t> m_ullDownloaded{0};
    std::mutex m_waitLock;                // with m_waitCond: the wait before ending the application
    std::condition_variable m_waitCond;
    std::thread m_thread;                 // owned by the starting thread
};
