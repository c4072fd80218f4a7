#pragma once
// Where the receiver finds its data and puts the files it makes.
//
// From a build tree (a "web" folder beside the program) everything stays as
// it always was: data, recordings and the renderer's description beside the
// program. Installed (the program in PREFIX/bin, data in
// PREFIX/share/castreceiver) nothing is written into the install tree: the
// XDG base directories take the files the receiver makes.
#include <string>
#include <string_view>
#include <vector>

// The environment the paths are derived from; tests fill it by hand.
struct KvPathEnvironment {
    std::string home;           // $HOME
    std::string xdgConfigHome;  // $XDG_CONFIG_HOME, empty when unset
    std::string xdgRuntimeDir;  // $XDG_RUNTIME_DIR
    std::string xdgStateHome;   // $XDG_STATE_HOME
    std::string xdgVideosDir;   // $XDG_VIDEOS_DIR (rarely set; user-dirs.dirs usually names it)
    std::string systemConfigDir = "/etc";
    unsigned uid = 0;

    // The process's own environment.
    static KvPathEnvironment FromProcess();
};

struct KvAppPaths {
    bool installed = false;
    std::string dataDir;        // holds web/ and assets/
    std::string webSourceDir;   // the web root as shipped
    std::string webDir;         // the web root the renderer serves (and writes its description into)
    std::string workDir;        // the process's working directory
    std::string runtimeDir;     // qrcode.bmp
    std::string recordDir;      // recordings, without a trailing slash
    std::string logDir;
};

// The XDG config home: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string KvConfigHome(const KvPathEnvironment& env);

// The settings files to try, in order: `configOption` (when given),
// `besideProgram` (the INI beside the program),
// $XDG_CONFIG_HOME/castreceiver/castreceiver.ini and
// <systemConfigDir>/castreceiver/castreceiver.ini.
std::vector<std::string> KvSettingsCandidates(const std::string& configOption, const std::string& besideProgram,
                                              const KvPathEnvironment& env);

// The first of `candidates` that is a readable file; empty when none is.
std::string KvFirstReadableFile(const std::vector<std::string>& candidates);

// XDG_VIDEOS_DIR from the text of a user-dirs.dirs file ("$HOME/..." or an
// absolute path, in double quotes); empty when the text does not name one.
std::string KvParseUserDirsVideos(std::string_view text, const std::string& home);

// The videos directory: $XDG_VIDEOS_DIR, else the one user-dirs.dirs names,
// else ~/Videos.
std::string KvVideosDir(const KvPathEnvironment& env);

// The paths for the program at `programDir`; `runtimeOption` and
// `recordOption` override the runtime and recording directories when given.
// Makes no directory.
KvAppPaths KvResolveAppPaths(const std::string& programDir, const KvPathEnvironment& env,
                             const std::string& runtimeOption, const std::string& recordOption);

// Makes the runtime directory (0700) and, when installed, fills the served
// web root with the shipped one (the recording directory is made when a
// recording starts). False with `*why` set to the system's reason when a
// directory cannot be made or the web root not copied.
bool KvPrepareAppPaths(const KvAppPaths& paths, std::string* why);
