// The result codes every database operation returns and their fixed texts;
// used by the whole database library and by whoever logs its results. It
// holds no state and never allocates.
#pragma once

// The sign carries the verdict: negative is a failure, zero or above a success, so callers test
// ret < 0 and let the positive codes pass. Some internal functions also return 0 or 1 as a truth
// value in this type.
typedef int VmdbResult;

// Successes that carry a meaning.
constexpr VmdbResult VMDB_S_OK = 0;
// Also the answer when a schema node is declared again with the same contents.
constexpr VmdbResult VMDB_S_FALSE = 1;
// Passes a ret < 0 test, unlike VMDB_E_NOT_FOUND.
constexpr VmdbResult VMDB_S_NOT_FOUND = 2;
constexpr VmdbResult VMDB_S_MASTER_CHANGED = 3;

// Errors.
constexpr VmdbResult VMDB_E_FAIL = -1;
// A query's walk over array elements takes this as its normal end, not as a failure.
constexpr VmdbResult VMDB_E_NOT_FOUND = -2;
constexpr VmdbResult VMDB_E_NOT_IMPLEMENTED = -3;
constexpr VmdbResult VMDB_E_ROOT = -4;
constexpr VmdbResult VMDB_E_EXISTS = -5;
constexpr VmdbResult VMDB_E_INVALID_ARG = -6;
constexpr VmdbResult VMDB_E_MEMORY = -7;
constexpr VmdbResult VMDB_E_ALREADY_SUBSCRIBED = -8;
constexpr VmdbResult VMDB_E_POINTER = -9;
constexpr VmdbResult VMDB_E_INVALID_TYPE = -10;
// A value does not fit the type that the schema declares for its path.
constexpr VmdbResult VMDB_E_TYPE_MISMATCH = -11;
constexpr VmdbResult VMDB_E_MASTER_CHANGED = -12;
// A path is already declared with different contents.
constexpr VmdbResult VMDB_E_SCHEMA_MISMATCH = -13;
constexpr VmdbResult VMDB_E_PIPE = -14;
constexpr VmdbResult VMDB_E_PATH_NOT_LOCAL = -15;
constexpr VmdbResult VMDB_E_INVALID_PATH = -16;
constexpr VmdbResult VMDB_E_NESTED_XREF = -17;
constexpr VmdbResult VMDB_E_NULL_XREF = -18;
constexpr VmdbResult VMDB_E_ONEOF = -19;
constexpr VmdbResult VMDB_E_STALE_DATA = -20;
constexpr VmdbResult VMDB_E_ALREADY_IN_TRANSACTION = -21;
constexpr VmdbResult VMDB_E_CIRCULAR_XREF = -22;
constexpr VmdbResult VMDB_E_BUFFER = -23;
constexpr VmdbResult VMDB_E_NOT_IN_TRANSACTION = -24;
// -25 has no constant here, so the numbering is not continuous.
constexpr VmdbResult VMDB_E_PIPE_WOULD_BLOCK = -26;
constexpr VmdbResult VMDB_E_PIPE_END_OF_MESSAGE = -27;
constexpr VmdbResult VMDB_E_PIPE_BAD_VERSION = -28;
constexpr VmdbResult VMDB_E_PIPE_BAD_TOKEN = -29;
constexpr VmdbResult VMDB_E_DISTRIBUTED_COMMIT = -30;
constexpr VmdbResult VMDB_E_PIPE_WRITE_FAILED = -31;
constexpr VmdbResult VMDB_E_PIPE_READ_FAILED = -32;
constexpr VmdbResult VMDB_E_PIPE_READ_ERROR = -33;
constexpr VmdbResult VMDB_E_NULL_POLL = -34;
constexpr VmdbResult VMDB_E_NULL = -35;
constexpr VmdbResult VMDB_E_NOT_NULL = -36;
constexpr VmdbResult VMDB_E_PERMISSION_DENIED = -37;
constexpr VmdbResult VMDB_E_INVALID_SUBJECT_SID = -38;
constexpr VmdbResult VMDB_E_INVALID_OBJECT_SID = -39;
constexpr VmdbResult VMDB_E_CALLBACK = -40;
// Queries return this when their visit budget is spent, which is counted work and not elapsed
// time.
constexpr VmdbResult VMDB_E_TIMEOUT = -41;
constexpr VmdbResult VMDB_E_FORMAT = -42;
constexpr VmdbResult VMDB_E_BAD_STATE = -43;
constexpr VmdbResult VMDB_E_MESSAGE = -44;
constexpr VmdbResult VMDB_E_CANNOT_CONNECT_TO_PEER = -45;
constexpr VmdbResult VMDB_E_LAUNCH_PEER_FAILED = -46;
constexpr VmdbResult VMDB_E_POLICY_NOT_FOUND = -47;
constexpr VmdbResult VMDB_E_CANCELLED = -48;
constexpr VmdbResult VMDB_E_WRONG_PROCESS = -49;
constexpr VmdbResult VMDB_E_IN_PROGRESS = -50;
constexpr VmdbResult VMDB_E_NO_PEER = -51;
constexpr VmdbResult VMDB_E_SUB = -52;
// The values from -53 to -58 have no constants here.
constexpr VmdbResult VMDB_E_INCOMPATIBLE_VERSION = -59;

// The fixed text of a code ("Unrecognized VMDB error code" for codes that
// have none). Static; never freed.
const char *Vmdb_ErrorText(VmdbResult code);
