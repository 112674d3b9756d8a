/* The C file-system API of libVornClient.so.
 *
 * Programs written for the published libhdfs interface compile and link
 * unchanged against this library: the types, records and functions below
 * have the interface's names and layouts, plus a few variants of this
 * system (hdfsOpenFile2, hdfsPwrite, hdfsCreateDirectory2,
 * hdfsGetNameContainerSizeBytes, hdfsSetRpcTimeout, hdfsSetThreads).
 *
 * Errors: functions return -1 or NULL and set errno, always to one of the
 * platform's numbers (or EINTERNAL); functions without a result set errno
 * alone. Beside the errors each function names:
 *   ENOMEM        memory ran out anywhere in the call; the library stays
 *                 usable, and no exception ever leaves it.
 *   EINTERNAL     any other failure inside the library that no code
 *                 describes.
 *   ECHILD        the call was made in a child forked from a process that
 *                 had started the library (by a connect, or by the Java
 *                 initialisation): the child inherits the clients but none
 *                 of the threads that serve them, so every call fails at
 *                 once there. A child forked before the first connect
 *                 starts a library of its own; a child that only execs or
 *                 exits is unaffected, and so is the parent.
 *   ENOENT        no server is known for the container of a path (EPERM
 *                 on the data paths: reads, writes, flushes, closes and
 *                 block hosts), as it has always been reported.
 *   EACCES        the cluster's ticket is missing or the server refused it;
 *   EPERM         the ticket expired. A first connect checks the ticket at
 *                 the CLDB; once the handle exists, connecting again
 *                 succeeds whatever the ticket, and a ticket that expired
 *                 since is reported by the first call that makes a
 *                 connection to a server: EPERM, or EACCES when the server
 *                 refuses it.
 *   ETIMEDOUT     a server did not answer within the time-out;
 *   ECONNREFUSED  a connection to a server failed or was closed;
 *   EPROTO        a server refused to serve the call;
 *   EREMOTE       a path continues in a cluster no client is known for;
 *   ELOOP         too many symbolic links, or more than 16 switches between
 *                 clusters;
 *   EIO           a reply that cannot be used, and any code of the system's
 *                 own that none of the above names.
 * A configuration file (core-site.xml, the cluster list) that exists but
 * cannot be read fails the first connect with the errno of why (EMFILE,
 * ENOMEM, EISDIR, ...); the next connect reads it again. Only a missing file
 * means "not configured".
 *
 * Forks: a connect that failed before the library started a thread or a
 * connection (a core-site.xml that could not be read, a refused working
 * directory) does not count as a start, so a child forked after it
 * still starts a library of its own. A child forked while another thread
 * is inside a first connect fails every call with ECHILD.
 *
 * The first connect starts the library's threads; when one of them cannot
 * be started (no memory for its stack, the process's thread limit) the
 * connect fails with EAGAIN, and the next connect tries the start again.
 *
 * Tickets: a ticket renewed into the user's default ticket file
 * ($VORN_TICKETFILE_LOCATION, else vornticket_<user> in $TEMP or /tmp) is
 * taken when the library next opens a connection to a server of a secure
 * cluster (its first, or one opened again after the connections closed or
 * the ticket was refused) at least 10 seconds after it last looked at the
 * file, and only when the tickets it holds came from that file. A file
 * changed less than 2 seconds before it was read is read again at the next
 * look, as it may have changed again unseen.
 *
 * A cluster is named by "default" or by the host and port of one of its
 * CLDBs; the handle of a cluster is created by the first connect and lives
 * until the process ends, so connecting again returns the same handle.
 *
 * Files open for writing when the program exits normally are flushed by
 * the exit, all at once, for at most one RPC try's time-out plus 5 seconds
 * in all (a lost reply is tried again; 104 s with the default RPC time-out,
 * 14 s after hdfsSetRpcTimeout(30)); one line on standard error counts the
 * files not written by then. Close every file before exit to know that its
 * bytes arrived.
 */
#ifndef VORN_HDFS_H_
#define VORN_HDFS_H_

/* What programs of the published interface take from this header: errno
   and its codes, the open flags, the fixed-width integers, time_t and the
   system types. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifndef O_RDONLY
#define O_RDONLY 1
#endif
#ifndef O_WRONLY
#define O_WRONLY 2
#endif
/* A failure inside the library that no other code describes. */
#ifndef EINTERNAL
#define EINTERNAL 255
#endif

#if defined(__GNUC__)
#define VORN_HDFS_EXPORT __attribute__((visibility("default")))
#else
#define VORN_HDFS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tSize;   /* lengths and results of reads and writes */
typedef time_t tTime;    /* seconds since 1970 */
typedef int64_t tOffset; /* offsets and sizes */
typedef uint16_t tPort;  /* ports */

typedef enum tObjectKind { kObjectKindFile = 'F', kObjectKindDirectory = 'D' } tObjectKind;

struct hdfs_internal;
typedef struct hdfs_internal* hdfsFS;

struct hdfsFile_internal;
typedef struct hdfsFile_internal* hdfsFile;

struct hdfsBuilder;

/* One path's description; allocated by the library, freed with
   hdfsFreeFileInfo. */
typedef struct {
  tObjectKind mKind;
  char* mName;
  tTime mLastMod;
  tOffset mSize;
  short mReplication;
  tOffset mBlockSize;
  char* mOwner;
  char* mGroup;
  short mPermissions;
  tTime mLastAccess;
} hdfsFileInfo;

struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;
  uint64_t totalShortCircuitBytesRead;
  uint64_t totalZeroCopyBytesRead;
};

/* Connections. The user name must be null, empty or the process's own
   (else NULL with EPERM). host is "default" (any case) or a host name or
   dotted IPv4 address of one of the cluster's CLDBs, nothing else (EINVAL).
   A failed connect sets errno to why: ENOENT when no cluster is configured
   for "default", EHOSTUNREACH for a host name that does not resolve,
   EAGAIN when a host name (given, or in the cluster list) could not be
   looked up just now (the next connect looks again), ECONNREFUSED or
   ETIMEDOUT when the CLDB refused or did not answer, EACCES when the
   cluster's ticket is missing or refused, EPERM when it expired. */
VORN_HDFS_EXPORT hdfsFS hdfsConnect(const char* host, tPort port);
VORN_HDFS_EXPORT hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);
VORN_HDFS_EXPORT hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
VORN_HDFS_EXPORT hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port,
                                                     const char* user);
VORN_HDFS_EXPORT int hdfsDisconnect(hdfsFS fs);

VORN_HDFS_EXPORT struct hdfsBuilder* hdfsNewBuilder(void);
VORN_HDFS_EXPORT void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
VORN_HDFS_EXPORT void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
VORN_HDFS_EXPORT void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
VORN_HDFS_EXPORT void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
VORN_HDFS_EXPORT void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld,
                                                        const char* kerbTicketCachePath);
/* 0, or nonzero with errno set (EINVAL for a null builder, ENOMEM). */
VORN_HDFS_EXPORT int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key,
                                           const char* val);
VORN_HDFS_EXPORT void hdfsFreeBuilder(struct hdfsBuilder* bld);
VORN_HDFS_EXPORT hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);

/* Files. flags: O_RDONLY, or O_WRONLY to create the file (with its missing
   parents) or overwrite it, with O_APPEND to append instead; O_RDWR is
   refused (EINVAL), and so is O_CREAT with O_EXCL (EOPNOTSUPP), before
   anything is touched; a directory is refused with EISDIR. blocksize: 0 (the configured one, else
   the cluster's choice) or a multiple of 65536. A file handle belongs to the fs it was opened
   through and names that one open only: once closed it is refused (EINVAL), whatever opens follow.
   Reads and writes that fail after moving bytes return those bytes and set errno to what stopped
   them (EIO when nothing more is known); hdfsCloseFile fails when a buffered write was lost.
   Threads may share a handle: its calls take turns, each whole, so every write lands once and
   entire at the position it took, and each read, seek or tell sees the position the call before
   it left (hdfsPread and hdfsPwrite leave the position as it was). Which thread goes first is not
   said; a close waits for the calls in progress. */
VORN_HDFS_EXPORT hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                                       short replication, tSize blocksize);
VORN_HDFS_EXPORT hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize,
                                        short replication, tSize blocksize, int* containerSize);
VORN_HDFS_EXPORT int hdfsCloseFile(hdfsFS fs, hdfsFile file);
VORN_HDFS_EXPORT int hdfsExists(hdfsFS fs, const char* path);
VORN_HDFS_EXPORT int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
VORN_HDFS_EXPORT tOffset hdfsTell(hdfsFS fs, hdfsFile file);
VORN_HDFS_EXPORT tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
VORN_HDFS_EXPORT tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer,
                                 tSize length);
VORN_HDFS_EXPORT tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
VORN_HDFS_EXPORT tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer,
                                  tSize length);
VORN_HDFS_EXPORT int hdfsFlush(hdfsFS fs, hdfsFile file);
/* The file's size; INT32_MAX for larger ones. */
VORN_HDFS_EXPORT int hdfsAvailable(hdfsFS fs, hdfsFile file);
VORN_HDFS_EXPORT int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
VORN_HDFS_EXPORT int64_t
hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);
VORN_HDFS_EXPORT void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* The namespace. hdfsCopy, hdfsMove and hdfsSetReplication always fail
   with EOPNOTSUPP; a cluster's root is never deleted. */
VORN_HDFS_EXPORT int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VORN_HDFS_EXPORT int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VORN_HDFS_EXPORT int hdfsDelete(hdfsFS fs, const char* path, int recursive);
VORN_HDFS_EXPORT int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);
/* Always NUL-terminated; NULL with errno ERANGE when it does not fit. */
VORN_HDFS_EXPORT char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);
VORN_HDFS_EXPORT int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);
VORN_HDFS_EXPORT int hdfsCreateDirectory(hdfsFS fs, const char* path);
VORN_HDFS_EXPORT int hdfsCreateDirectory2(hdfsFS fs, const char* path, int* containerSize);
VORN_HDFS_EXPORT int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);

/* File information and attributes. mOwner and mGroup are the names of the owner's and group's
   ids in the system's user database, kept by the process for 60 seconds (at most 1,024 ids of
   each kind), so a name changed there shows within that; an id without a name gives its number. */
VORN_HDFS_EXPORT hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);
VORN_HDFS_EXPORT hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);
/* Also frees the array of an empty listing (numEntries 0). */
VORN_HDFS_EXPORT void hdfsFreeFileInfo(hdfsFileInfo* hdfsFileInfo, int numEntries);
VORN_HDFS_EXPORT int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);
VORN_HDFS_EXPORT int hdfsChmod(hdfsFS fs, const char* path, short mode);
VORN_HDFS_EXPORT int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);

/* Block hosts, capacity and tuning. */
VORN_HDFS_EXPORT char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);
VORN_HDFS_EXPORT void hdfsFreeHosts(char*** blockHosts);
VORN_HDFS_EXPORT tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
VORN_HDFS_EXPORT tOffset hdfsGetCapacity(hdfsFS fs);
VORN_HDFS_EXPORT tOffset hdfsGetUsed(hdfsFS fs);
/* INT32_MAX for sizes that do not fit; 0 when the size cannot be had. */
VORN_HDFS_EXPORT int hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);
/* 0, before the first connect: calls to the CLDB and the file servers are
   retried without limit (seconds other than 0 undo it before that
   connect); 0 after it changes nothing. Other values: at least 30 seconds
   (else -1 with EINVAL), applied at once; but the first connect sets the
   time-out to 300 seconds, and then to fs.vorn.rpc.timeout from
   core-site.xml when that is above 30, so a value set before it is
   replaced: set it after the first connect. */
VORN_HDFS_EXPORT int hdfsSetRpcTimeout(int seconds);
/* Before the first connect: the write-flusher thread count; returns the
   previous one (0 when none was chosen). At most 1024 are started (a
   larger count is cut, and logged); a first connect whose flushers cannot
   be started fails with EAGAIN, and the next connect tries again. */
VORN_HDFS_EXPORT int hdfsSetThreads(int count);

#ifdef __cplusplus
}
#endif

#endif /* VORN_HDFS_H_ */
