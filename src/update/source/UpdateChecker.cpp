/*
 * Runs one update check: it fetches the version file and the notes into capped memory buffers,
 * compares versions, then streams the program to a ".part" file while feeding a SHA-512 digest and
 * checks the detached Ed25519 signature over that digest before renaming the file. One libcurl
 * handle serves every request of a check, and each request aborts through the same progress
 * callback that watches m_bStop. The result is stored in m_nLastResult. Start and Stop coordinate
 * through m_waitLock and m_waitCond, so a Stop also cuts short the pause between opening the
 * download and ending the application.
 */
#include "UpdateChecker.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KvLog.h"
#include "KvProcess.h"
#include "UpdateVersion.h"

// Passed to posix_spawnp so that xdg-open inherits this process's environment.
extern char** environ;

namespace {

constexpr size_t kTextMax = 4095;  // a text file is read once, at most 4096 bytes with its end
constexpr size_t kSignatureSize = 64;
constexpr long kConnectTimeoutS = 10;
// Enforced by CURLOPT_LOW_SPEED_LIMIT (1) and CURLOPT_LOW_SPEED_TIME (this value) in
// CheckForUpdate.
constexpr long kLowSpeedTimeS = 30;  // a transfer slower than 1 byte/s for this long fails

// The release team's Ed25519 public key. None is built in yet: every
// download is then refused until the key is placed here.
constexpr KvUpdatePublicKey kReleaseKey{};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// libcurl calls this during every transfer because CURLOPT_NOPROGRESS is 0; a nonzero return
// aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Get maps to kAborted.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_relaxed) ? 1 : 0;
}

// A text (or the signature) collected in memory, capped.
struct TextSink {
    std::string data;
    size_t cap = kTextMax;
};

// Example with the 4095 cap: 4000 bytes are held and a 200-byte chunk arrives, so 95 are appended
// and 0 is returned. libcurl then fails with CURLE_WRITE_ERROR, which Get reports as kSinkFailed.
size_t OnText(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    const size_t len = size * n;
    const size_t take = std::min(len, sink->cap - sink->data.size());
    sink->data.append(ptr, take);
    return take == len ? len : 0;  // past the cap: stop the transfer
}

// The program streamed to a file and hashed on the way.
struct FileSink {
    int fd = -1;
    EVP_MD_CTX* md = nullptr;
    uint64_t written = 0;
    uint64_t max = 0;
    bool failed = false;
    std::atomic<uint64_t>* progress = nullptr;
};

// Every chunk is written fully, retrying short writes and EINTR, before it is hashed. Returning 0
// makes libcurl fail with CURLE_WRITE_ERROR, and `failed` records that the fault was local.
// Example: with max 1073741824 and written 1073741000, a 1000-byte chunk is refused before any
// write.
size_t OnFileData(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const size_t len = size * n;
    if (sink->written + len > sink->max) {
        sink->failed = true;
        return 0;
    }
    size_t done = 0;
    while (done < len) {
        const ssize_t w = write(sink->fd, ptr + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    if (EVP_DigestUpdate(sink->md, ptr, len) != 1) {
        sink->failed = true;
        return 0;
    }
    sink->written += len;
    sink->progress->store(sink->written, std::memory_order_relaxed);
    return len;
}

// kSinkFailed means a write callback refused data. kAborted means the progress callback saw the
// stop flag.
enum class Fetch { kOk, kNoConnection, kFailed, kAborted, kSinkFailed };

// One GET of `url` on `curl` into the given write callback.
Fetch Get(CURL* curl, const std::string& url, curl_write_callback onData, void* sink) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status is only consulted after rc is CURLE_OK. Because redirects are not followed, a 3xx
    // answer also ends up as kFailed here.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fetch::kAborted;
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        return Fetch::kNoConnection;
    if (rc == CURLE_WRITE_ERROR) return Fetch::kSinkFailed;
    if (rc != CURLE_OK) {
        KVLOG_INFO("update request %s failed: %s", url.c_str(), curl_easy_strerror(rc));
        return Fetch::kFailed;
    }
    if (status < 200 || status >= 300) {
        KVLOG_INFO("update request %s answered %ld", url.c_str(), status);
        return Fetch::kFailed;
    }
    return Fetch::kOk;
}

// A text file: the text up to its first zero byte. kSinkFailed (the file is
// longer than the cap) keeps the first kTextMax bytes.
Fetch GetText(CURL* curl, const std::string& url, std::string* text) {
    TextSink sink;
    Fetch f = Get(curl, url, OnText, &sink);
    // Overlong text is truncated rather than rejected, so a version file longer than 4095 bytes
    // still yields its first 4095 bytes.
    if (f == Fetch::kSinkFailed) f = Fetch::kOk;
    if (f != Fetch::kOk) return f;
    *text = sink.data.substr(0, sink.data.find('\0'));
    return Fetch::kOk;
}

bool IsLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (host.substr(0, 4) != "127.") return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

bool VerifySignature(const KvUpdatePublicKey& key, const uint8_t* digest, size_t digestLen, std::string_view sig) {
    bool anyKey = false;
    for (uint8_t b : key) anyKey = anyKey || b != 0;
    if (!anyKey) {
        KVLOG_ERROR("update refused: no release key is built in");
        return false;
    }
    // The signature sink allows 65 bytes, so a 65-byte body reaches this check and is refused by
    // size. A 66-byte body already fails inside Get.
    if (sig.size() != kSignatureSize) return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 is used without a separate digest (null md) and verified in one shot, so the SHA-512
    // digest bytes themselves are the signed message.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), digest,
                            digestLen) == 1;
}

bool OpenWithDesktop(const std::string& path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
    // posix_spawnp searches PATH for xdg-open. The child is not waited for, so true only means it
    // was started.
    const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        KVLOG_ERROR("update: cannot start xdg-open: %s", std::strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

const KvUpdatePublicKey& KvBuiltInUpdateKey() { return kReleaseKey; }

bool KvUpdateUrlAllowed(std::string_view baseUrl) {
    const size_t schemeEnd = baseUrl.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    const std::string_view scheme = baseUrl.substr(0, schemeEnd);
    if (scheme == "https") return baseUrl.size() > schemeEnd + 3;
    if (scheme != "http") return false;
    std::string_view rest = baseUrl.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.find('@') != std::string_view::npos) return false;  // no user part
    std::string_view host = rest;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return IsLoopbackHost(host);
}

std::string KvUpdateQuestionCaption() { return "Brisval投屏-发现新版本"; }

std::string KvUpdateQuestionText(std::string_view version, std::string_view notes) {
    std::string text = "Brisval投屏有新的版本，是否进行升级？\r\nBrisval投屏windows版 v";
    text += version;
    text += "\r\n\r\n更新内容如下：\r\n";
    text += notes;
    return text;
}

bool CUpdateChecker::Start(KvUpdateSettings settings, KvUpdateHooks hooks) {
    // m_thread stays joinable until Stop joins it, so a second Start is refused even after the
    // first check has ended.
    if (settings.baseUrl.empty() || m_thread.joinable()) return false;
    m_thread = std::thread([this, s = std::move(settings), h = std::move(hooks)] {
        kv::SetCurrentThreadName("softwareUpdate");
        const int ret = CheckForUpdate(s, h);
        KVLOG_DEBUG("softwareUpdate.ret=%d", ret);
    });
    return true;
}

void CUpdateChecker::Stop() {
    {
        // The flag is set under m_waitLock so that a waiter in step 9 cannot test it and then miss
        // the notification.
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_bStop.store(true);
    }
    m_waitCond.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

int CUpdateChecker::CheckForUpdate(const KvUpdateSettings& settings, const KvUpdateHooks& hooks) {
    const int ret = [&]() -> int {
        // 1. The HTTP client, kept for the whole check.
        if (!KvUpdateUrlAllowed(settings.baseUrl)) {
            KVLOG_ERROR("UpdateUrl refused (https is required for a server that is not on this machine)");
            return KV_UPDATE_NO_SERVER;
        }
        // A function-local static, so curl_global_init runs once per process and its result is
        // reused by every later check.
        static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (globalInit != CURLE_OK) return KV_UPDATE_NO_SERVER;
        CurlPtr curl(curl_easy_init());
        if (!curl) return KV_UPDATE_NO_SERVER;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_USERAGENT, "AutoUpdateAgent");
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which matters because the check runs on
        // its own thread.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeS);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &m_bStop);
        // Always the server's copy, never a cache's.
        curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
        // Frees the header list on every return path; the list must outlive all the
        // curl_easy_perform calls below.
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

        std::string base = settings.baseUrl;
        // Not empty here, since an empty base URL was refused by KvUpdateUrlAllowed.
        if (base.back() != '/') base += '/';

        // 2. The version file.
        std::string newer;
        Fetch f = GetText(c, base + KV_UPDATE_VERSION_FILE, &newer);
        // Only this first request maps a failed connection to KV_UPDATE_NO_SERVER. Later requests
        // report every failure as KV_UPDATE_REQUEST_FAILED or KV_UPDATE_SAVE_FAILED.
        if (f == Fetch::kNoConnection) return KV_UPDATE_NO_SERVER;
        if (f != Fetch::kOk) return KV_UPDATE_REQUEST_FAILED;
        if (newer.empty()) return KV_UPDATE_EMPTY_TEXT;
        // 3. The release notes.
        std::string notes;
        f = GetText(c, base + KV_UPDATE_NOTES_FILE, &notes);
        if (f != Fetch::kOk) return KV_UPDATE_REQUEST_FAILED;
        if (notes.empty()) return KV_UPDATE_EMPTY_TEXT;
        // 4., 5., 6. The running version and the comparison.
        if (settings.currentVersion.empty()) return KV_UPDATE_NO_VERSION;
        KVLOG_DEBUG("CheckForUpdate.updateVersion[%s],fileVersion[%s]", newer.c_str(),
                    settings.currentVersion.c_str());
        if (KvCompareVersion(newer, settings.currentVersion) != 1) {
            KVLOG_DEBUG("CheckForUpdate...UpdateNotRequired");
            return KV_UPDATE_NOT_NEEDED;
        }

        // 7. The program, streamed to a partial file and hashed on the way.
        const std::string path = settings.downloadDir + "/" + KV_UPDATE_PROGRAM_FILE;
        const std::string partPath = path + ".part";
        std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) return KV_UPDATE_SAVE_FAILED;
        FileSink sink;
        // O_TRUNC discards any leftover partial file, and O_CLOEXEC keeps the descriptor out of
        // the spawned xdg-open.
        sink.fd = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (sink.fd < 0) {
            KVLOG_ERROR("update: cannot create %s: %s", partPath.c_str(), std::strerror(errno));
            return KV_UPDATE_SAVE_FAILED;
        }
        sink.md = md.get();
        sink.max = settings.maxProgramBytes;
        sink.progress = &m_ullDownloaded;
        f = Get(c, base + KV_UPDATE_PROGRAM_FILE, OnFileData, &sink);
        // A failed close counts as a failed save, because data written may not have reached the
        // disk.
        const bool closed = close(sink.fd) == 0;
        if (f != Fetch::kOk || sink.failed || !closed) {
            unlink(partPath.c_str());
            // A local write or size fault gives KV_UPDATE_SAVE_FAILED. An aborted, refused or
            // failed transfer gives KV_UPDATE_REQUEST_FAILED. Either way the partial file has been
            // removed.
            if (f == Fetch::kSinkFailed || sink.failed || !closed) {
                KVLOG_ERROR("update: cannot save %s", partPath.c_str());
                return KV_UPDATE_SAVE_FAILED;
            }
            return KV_UPDATE_REQUEST_FAILED;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        if (EVP_DigestFinal_ex(md.get(), digest, &digestLen) != 1) {
            unlink(partPath.c_str());
            return KV_UPDATE_SAVE_FAILED;
        }
        // The detached signature: nothing unsigned is kept.
        TextSink sig;
        sig.cap = kSignatureSize + 1;
        f = Get(c, base + KV_UPDATE_PROGRAM_FILE + KV_UPDATE_SIGNATURE_SUFFIX, OnText, &sig);
        if (f != Fetch::kOk || !VerifySignature(settings.publicKey, digest, digestLen, sig.data)) {
            unlink(partPath.c_str());
            KVLOG_ERROR("update: the signature of %s is missing or wrong; the download was removed",
                        KV_UPDATE_PROGRAM_FILE);
            return KV_UPDATE_SAVE_FAILED;
        }
        // The final name appears only after verification, so a file at `path` has passed the
        // signature check at the time of the rename.
        if (rename(partPath.c_str(), path.c_str()) != 0) {
            unlink(partPath.c_str());
            KVLOG_ERROR("update: cannot save %s: %s", path.c_str(), std::strerror(errno));
            return KV_UPDATE_SAVE_FAILED;
        }

        // 8. The question.
        const KvConsent consent = hooks.ask ? hooks.ask(KvUpdateQuestionCaption(),
                                                        KvUpdateQuestionText(newer, notes), m_bStop)
                                            : KvConsent::kNotAsked;
        if (consent == KvConsent::kNotAsked) KVLOG_INFO("update %s downloaded; the user was not asked", newer.c_str());
        if (consent != KvConsent::kYes) return KV_UPDATE_DECLINED;

        // 9. Open the download, give the opener a moment, end the application.
        const bool opened = hooks.open ? hooks.open(path) : OpenWithDesktop(path);
        // The verified file remains at `path` when the opener fails.
        if (!opened) return KV_UPDATE_SAVE_FAILED;
        {
            std::unique_lock<std::mutex> lock(m_waitLock);
            // Returns early when Stop sets m_bStop. Otherwise it waits the full openWait so the
            // opener can start before the application is asked to end.
            m_waitCond.wait_for(lock, settings.openWait, [this] { return m_bStop.load(); });
        }
        if (hooks.endApplication) hooks.endApplication();
        return KV_UPDATE_STARTED;
    }();
    // The release store pairs with the acquire load in LastResult.
    m_nLastResult.store(ret, std::memory_order_release);
    return ret;
}
