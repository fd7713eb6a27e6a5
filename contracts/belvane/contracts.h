// Constants shared by the filter, the agent and the companion programs.
//
// Every name and path here is built in: nothing (environment, option, file)
// overrides them. Tests reach them through a private mount namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bv::contract {

// ---- Names and paths ------------------------------------------------------

inline constexpr std::string_view kProductWord = "Belvane";
inline constexpr std::string_view kIdentifier = "com.belvane.printer";

inline constexpr std::string_view kInstallDir = "/opt/belvane";
// Generation marker: kMarkerDir + "/" + uid.
inline constexpr std::string_view kMarkerDir = "/opt/belvane/users";
inline constexpr std::string_view kRelayProgram = "/opt/belvane/relay";
inline constexpr std::string_view kSetupScript = "/opt/belvane/setup.sh";

inline constexpr std::string_view kSocketDir = "/var/tmp/com.belvane.printer";
// Relay socket: kSocketDir + "/cups-" + uid + ".sock".
inline constexpr std::string_view kRelaySocketPrefix = "/cups-";
inline constexpr std::string_view kRelaySocketSuffix = ".sock";
inline std::string relaySocketPath(std::uint32_t uid) {
  return std::string(kSocketDir) + std::string(kRelaySocketPrefix) + std::to_string(uid) +
         std::string(kRelaySocketSuffix);
}
// Agent socket: kSocketDir + "/" + uid + "/agent.sock".
inline constexpr std::string_view kAgentSocketName = "agent.sock";

inline constexpr std::string_view kPrintingGroup = "lp";
// The user CUPS runs filters as: besides root, the only peer the relay serves.
inline constexpr std::string_view kFilterUser = "lp";
inline constexpr std::uint32_t kLowestUserId = 1000;

inline constexpr std::string_view kSchedulerSocket = "/run/cups/cups.sock";
inline constexpr std::string_view kFilterProgram = "/usr/lib/cups/filter/belvane";
inline constexpr std::string_view kFilterName = "belvane";

// Application Support folder: $XDG_DATA_HOME, else ~/.local/share.
inline constexpr std::string_view kDataHomeVariable = "XDG_DATA_HOME";
inline constexpr std::string_view kDataHomeFallback = ".local/share";
inline constexpr std::string_view kStateDirName = "com.belvane.printer";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kStateTempPrefix = ".new-";

inline constexpr std::string_view kAgentProgram = "/opt/belvane/app/Belvane";
inline constexpr std::string_view kAppDir = "/opt/belvane/app";
inline constexpr std::string_view kResourceDirName = "resources";
inline constexpr std::string_view kRuntimeExecutable = "node";
inline constexpr std::string_view kRuntimeScript = "platforms/linux/adapter.js";
inline constexpr std::string_view kDisplayName = "Belvane Drucker";

// Login item: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
inline constexpr std::string_view kConfigHomeVariable = "XDG_CONFIG_HOME";
inline constexpr std::string_view kConfigHomeFallback = ".config";
inline constexpr std::string_view kAutostartDirName = "autostart";
inline constexpr std::string_view kLoginItemFile = "com.belvane.printer.desktop";
// The login item's content: exactly these keys in this one group. Written in
// this order, compared by value key by key.
inline constexpr std::string_view kLoginItemGroup = "Desktop Entry";
struct DesktopEntryKey {
  std::string_view key;
  std::string_view value;
};
inline constexpr DesktopEntryKey kLoginItemKeys[] = {
    {"Type", "Application"},
    {"Name", "Belvane Drucker"},
    // The installed program, not the running one, started without its window.
    {"Exec", "/opt/belvane/app/Belvane --background"},
    {"X-GNOME-Autostart-enabled", "true"},
};

// The setup script's two actions and the code of every reply to them.
inline constexpr std::string_view kSetupConfigure = "configure";
inline constexpr std::string_view kSetupRemove = "remove";
inline constexpr std::string_view kCodeSetupRequired = "SETUP_REQUIRED";

inline constexpr std::string_view kSecretService = "com.belvane.printer";
inline constexpr std::string_view kSecretAccount = "oauth-v2";

inline constexpr std::string_view kBusName = "com.belvane.printer";
inline constexpr std::string_view kBusPath = "/com/belvane/printer";
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";

// The desktop's services the agent talks to.
inline constexpr std::string_view kApplicationInterface = "org.freedesktop.Application";
inline constexpr std::string_view kUrlOpener = "xdg-open";
inline constexpr std::string_view kLogindService = "org.freedesktop.login1";
inline constexpr std::string_view kLogindPath = "/org/freedesktop/login1";
inline constexpr std::string_view kLogindManager = "org.freedesktop.login1.Manager";
inline constexpr std::string_view kLogindSession = "org.freedesktop.login1.Session";
inline constexpr std::string_view kLogindSeat = "org.freedesktop.login1.Seat";
inline constexpr std::string_view kLogindUser = "org.freedesktop.login1.User";

// ---- Status and verdict bytes --------------------------------------------

inline constexpr char kStatusReady = 'R';
inline constexpr char kStatusLocked = 'L';
inline constexpr char kStatusNotReady = 'N';
inline constexpr char kVerdictAccepted = 'A';
inline constexpr char kVerdictRefused = 'N';

// ---- Filter messages (one line each on standard error) --------------------

inline constexpr std::string_view kMsgJobIdentity = "ERROR: BELVANE_JOB_IDENTITY_UNAVAILABLE\n";
// Followed by ": " and the system's text for the connect error, then "\n".
inline constexpr std::string_view kMsgSocketPrefix = "ERROR: BELVANE_SOCKET_UNAVAILABLE";
inline constexpr std::string_view kMsgAgent =
    "ERROR: BELVANE_AGENT_UNAVAILABLE \u2013 Belvane Drucker \u00f6ffnen und den Auftrag "
    "pr\u00fcfen.\n";
inline constexpr std::string_view kMsgLocked =
    "ERROR: BELVANE_SESSION_LOCKED \u2013 Sitzung entsperren und erneut drucken.\n";
inline constexpr std::string_view kMsgConnect =
    "ERROR: BELVANE_CONNECT_AND_REPRINT \u2013 Belvane Drucker \u00f6ffnen und Konto verbinden.\n";
inline constexpr std::string_view kMsgTooLarge = "ERROR: BELVANE_PDF_TOO_LARGE\n";
inline constexpr std::string_view kMsgNotConfirmed =
    "ERROR: BELVANE_PRINT_NOT_CONFIRMED \u2013 Status in Belvane Drucker pr\u00fcfen.\n";

// ---- Hand-off header keys ---------------------------------------------------

inline constexpr std::string_view kKeyGeneration = "generation";
inline constexpr std::string_view kKeyJobId = "jobId";
inline constexpr std::string_view kKeyNativeJobUuid = "nativeJobUuid";
inline constexpr std::string_view kKeyTitle = "title";
inline constexpr std::string_view kKeySize = "size";
// Optional: the document's place in its CUPS job (1 for the first), when the
// filter knows it; the job message carries it on to the runtime.
inline constexpr std::string_view kKeyDocument = "document";

// ---- The queue's final stage -----------------------------------------------

// CUPS runs the filter once per document, each with the spool file
// d<job id, 5 digits or more>-<place, 3 digits or more> in its request root.
inline constexpr std::string_view kSpoolFilePrefix = "d";
// The queue's device: the backend installed as /usr/lib/cups/backend/belvane.
inline constexpr std::string_view kBackendScheme = "belvane";
inline constexpr std::string_view kDeviceUri = "belvane:/";
// After the verdict "A", and only then, the filter writes this word, a space,
// the job id in decimal and a line feed on standard output. The backend ends
// the document well only when exactly that arrived: a filter killed at any
// point leaves the job failed, never completed.
inline constexpr std::string_view kConfirmationWord = "BELVANE_CONFIRMED";
inline constexpr std::size_t kMaxConfirmationBytes = 64;
inline std::string confirmationLine(std::int64_t jobId) {
  return std::string(kConfirmationWord) + " " + std::to_string(jobId) + "\n";
}

// ---- Runtime message types ----------------------------------------------------

// agent -> runtime
inline constexpr std::string_view kTypeStart = "start";
inline constexpr std::string_view kTypeControl = "control";
inline constexpr std::string_view kTypeJob = "job";
inline constexpr std::string_view kTypeReply = "reply";
// runtime -> agent
inline constexpr std::string_view kTypeState = "state";
inline constexpr std::string_view kTypeRemoved = "removed";
inline constexpr std::string_view kTypeFatal = "fatal";
inline constexpr std::string_view kTypeJobResult = "jobResult";
inline constexpr std::string_view kTypeRequest = "request";

// ---- Status window --------------------------------------------------------

// Catalogue keys of the window's texts.
inline constexpr std::string_view kTextStarting = "starting";
inline constexpr std::string_view kTextConnect = "connect";
inline constexpr std::string_view kTextRecovery = "recovery";
inline constexpr std::string_view kTextReconcile = "reconcile";
inline constexpr std::string_view kTextRemove = "remove";
inline constexpr std::string_view kTextCancel = "cancel";
inline constexpr std::string_view kTextDrainExplanation = "drainExplanation";
inline constexpr std::string_view kTextJobs = "jobs";
inline constexpr std::string_view kTextHelpTroubleshooting = "helpTroubleshooting";
inline constexpr std::string_view kTextLocked = "locked";
inline constexpr std::string_view kTextWorking = "working";
inline constexpr std::string_view kTextUncertain = "uncertain";
inline constexpr std::string_view kTextPendingJobs = "pendingJobs";
inline constexpr std::string_view kTextConnectExplanation = "connectExplanation";
inline constexpr std::string_view kTextUnassigned = "unassigned";
inline constexpr std::string_view kTextReprint = "reprint";
// A job of several documents, one of which CUPS converted before the filter
// (a compressed one): it cannot be delivered once per document.
inline constexpr std::string_view kTextPlaceUnknown = "printDocumentsSeparately";
inline constexpr std::string_view kTextActionFailed = "actionFailed";

// Button identifiers; each is also the "action" of the control message it sends.
inline constexpr std::string_view kButtonConnect = "connect";
inline constexpr std::string_view kButtonHistory = "history";
inline constexpr std::string_view kButtonReconcile = "reconcile";
inline constexpr std::string_view kButtonRemove = "remove";

// Table column identifiers, left to right.
inline constexpr std::string_view kColumnName = "name";
inline constexpr std::string_view kColumnOutcome = "outcome";

// State document keys the window reads.
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateBusy = "busy";
inline constexpr std::string_view kStateCode = "code";
inline constexpr std::string_view kStateAccount = "account";
inline constexpr std::string_view kStateTarget = "target";
inline constexpr std::string_view kStateQueue = "queue";
inline constexpr std::string_view kStateJobs = "jobs";
// Job row keys.
inline constexpr std::string_view kRowOperationId = "operationId";
inline constexpr std::string_view kRowName = "name";
inline constexpr std::string_view kRowReceivedAt = "receivedAt";
inline constexpr std::string_view kRowOutcome = "outcome";
// The outcome of an operation whose result must be reconciled.
inline constexpr std::string_view kOutcomeUncertain = "uncertain";

// Condition codes the status text tells apart.
inline constexpr std::string_view kCodeLoginRequired = "LOGIN_REQUIRED";
inline constexpr std::string_view kCodeReconcileRequired = "RECONCILE_REQUIRED";
inline constexpr std::string_view kCodeJobsInProgress = "JOBS_IN_PROGRESS";
inline constexpr std::string_view kCodeConnectAndReprint = "CONNECT_AND_REPRINT";

// Control message members.
inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyAction = "action";
inline constexpr std::string_view kKeyOperationId = "operationId";

// The two formats; the middle dot is U+00B7.
inline constexpr std::string_view kFormatDotSeparator = " \u00b7 ";  // "%@ · %@"
inline constexpr std::string_view kFormatParenOpen = " (";           // "%@ (%@)"
inline constexpr std::string_view kFormatParenClose = ")";

// ---- Limits -------------------------------------------------------------------

inline constexpr std::uint64_t kMaxDocumentBytes = 20'971'520;  // 20 MiB
inline constexpr std::uint64_t kMinDocumentBytes = 5;           // "%PDF-"
inline constexpr std::size_t kFilterReadChunk = 32'768;
inline constexpr std::size_t kMaxTitleUtf16Units = 250;
// Socket paths, in bytes, so that the path and its terminator fit 104 bytes.
inline constexpr std::size_t kSocketPathMax = 103;
inline constexpr std::size_t kRelayPathMax = kSocketPathMax;
inline constexpr std::int64_t kMaxJobId = 2'147'483'647;
inline constexpr int kUuidTextLength = 36;

inline constexpr std::int32_t kFilterTimeoutSeconds = 330;
inline constexpr std::int32_t kAgentTimeoutSeconds = 12;
// The header phase (from the status byte to the header's last byte) ends this
// long after it began, however slowly its bytes come; the relay gives the job
// identity as long. A filter sends its header at once after reading its
// document, which it must do within one agent time-out; a trickling sender
// would otherwise hold the agent's one intake, or a relay job, for hours.
inline constexpr std::int32_t kHeaderDeadlineSeconds = 20;
static_assert(kHeaderDeadlineSeconds > kAgentTimeoutSeconds,
              "a filter may take a whole agent time-out before its header");
inline constexpr std::int64_t kVerdictWaitSeconds = 320;
// The relay waits this long for the agent's status and verdict bytes: beyond
// the agent's verdict wait, within the filter's time-out.
inline constexpr std::int32_t kRelayWaitSeconds = 325;
// Jobs the relay carries at once; more wait in the relay socket's backlog.
inline constexpr int kRelayMaxJobs = 8;
// Jobs one connecting process may hold of those, so that no single peer takes
// them all. A filter makes one connection; the second is for a new process
// that got the pid of one whose job is still ending.
inline constexpr int kRelayJobsPerPeer = 2;
static_assert(kRelayJobsPerPeer < kRelayMaxJobs, "a peer must leave others a job");
inline constexpr int kSchedulerConnectTimeoutMs = 5'000;
// A scheduler that took the connection but does not answer: the request gives
// up after this long (a full answer comes in milliseconds), still inside the
// agent's time-out on the filter's connection.
inline constexpr int kSchedulerRequestTimeoutMs = 10'000;
static_assert(kSchedulerRequestTimeoutMs < kAgentTimeoutSeconds * 1000,
              "the agent must still be able to answer the filter");

inline constexpr std::uint32_t kMinHeaderBytes = 2;
inline constexpr std::uint32_t kMaxHeaderBytes = 4'096;
inline constexpr int kListenBacklog = 3;

inline constexpr std::uint64_t kMaxStateBytes = 8'388'608;         // 8 MiB
inline constexpr std::size_t kMaxRuntimeOutputBytes = 12'582'912;  // 12 MiB
// Nesting of arrays and objects the agent reads in a runtime line, the state
// file or a hand-off header; the top-level object counts as 1. Copying and
// writing a JSON value recurses once per level, so deeper documents are read
// as no object at all. Real state documents nest four levels.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::size_t kMaxSecretUtf16Units = 32'768;
inline constexpr std::size_t kMaxSecretBytes = 32'768;

// ---- Integers on the sockets ----------------------------------------------

// Unsigned 32-bit, most significant byte first.
inline constexpr std::size_t kU32Bytes = 4;
inline void putU32(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}
inline std::uint32_t getU32(const unsigned char* in) {
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
         std::uint32_t{in[3]};
}

}  // namespace bv::contract
