/*
 * thresh: threshold detection on complex single-precision samples.
 *
 * A sample is two consecutive floats (x, y): the layout of std::complex<float>,
 * numpy complex64 and raw cf32 I/Q files. A sample is kept when
 *
 *     fl(fl(x * x) + fl(y * y)) > thresh_sq
 *
 * with each product and the sum rounded to single precision (no fused
 * multiply-add, no wider intermediate) and a strict comparison, so a NaN
 * component is never kept. Every routine evaluates the test exactly this way,
 * on every instruction set and at every thread count.
 *
 * Two interfaces share this header, each under its own heading below:
 *
 *   - The block API, the nine oldest entry points (thresh, thresh2,
 *     thresh_many, count_thresh, copy_above, count_thresh_avx, copy_batch,
 *     excl_prefix_sum, rw_excl_prefix_sum): one block of THRESH_BLOCK_LEN
 *     samples, or one range or batch of it, numbered in 32 bits. Their names,
 *     signatures and symbols never change.
 *   - The stream API: the scanner (thresh_scan and its kin), the stored
 *     formats and datatypes, and the run tracker (thresh_tracker_*): any
 *     number of samples, numbered in 64 bits from the `first` a call or a
 *     stream is given. Hosts that scan a stream, or would call a driver in a
 *     loop, use it with a scanner.
 *
 * The drivers split a block into THRESH_CHUNK_COUNT chunks of THRESH_CHUNK_LEN
 * samples, run by the OpenMP runtime's default thread team (the scanner runs
 * on a team of its own, below); in a process made by fork() every call runs on the calling
 * thread alone (the runtime's threads do not survive fork()), with the same
 * result. Output arrays carry no length: size
 * them for the worst case (every sample kept), or exactly with thresh_count.
 * Nothing is allocated except by thresh2, the scanner and the run tracker,
 * nothing is logged, and no state survives a call outside a scanner or a
 * tracker; any routine may run on several threads at once as long as the
 * calls write distinct memory.
 *
 * Recordings stored as integers or doubles are read by one conversion rule: a
 * stored component v becomes the float nearest (ties to even) to
 *
 *     (v - offset) * 2^-(bits-1)
 *
 * with offset 0 for signed types and 2^(bits-1) - 1/2 for unsigned ones, so
 * every integer type spans [-1, 1] (cu8: 0 -> -0.99609375, 255 -> +0.99609375;
 * ci16: -32768 -> -1); a cf64 component is rounded to the nearest float (an
 * infinity past the float range, NaN stays NaN), cf32 is taken bit for bit, and
 * big-endian values are byte-swapped first. For 8- and 16-bit types the
 * conversion is exact. The test above then decides on the converted floats, so
 * scanning stored samples (thresh_scan_format) keeps, numbers and returns the
 * same bytes as thresh_scan on the recording converted whole (thresh_convert).
 */
#ifndef THRESH_THRESH_H
#define THRESH_THRESH_H

#include <stdint.h>

#if defined(_WIN32)
#define THRESH_API
#else
#define THRESH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Samples in one block; the drivers take no length. */
#define THRESH_BLOCK_LEN 1048576u
/* Chunks per block, whatever the number of threads. */
#define THRESH_CHUNK_COUNT 8u
/* Samples per chunk: chunk c holds samples c * THRESH_CHUNK_LEN to (c + 1) * THRESH_CHUNK_LEN - 1. */
#define THRESH_CHUNK_LEN 131072u

/* ---- Errors: the convention for entry points added from here on --------- */

/* An entry point added after the tracker returns int: THRESH_OK, or one of the
 * negative codes below, and gives its results through pointer arguments. The
 * older ones keep their own returns (documented with each), and so does
 * thresh_tracker_flush, thresh_tracker_finish under its new name. */
#define THRESH_OK 0
/* A bad argument: nothing was done. The same value as THRESH_TRACKER_INVALID. */
#define THRESH_EINVAL (-1)
/* Memory was short: nothing was done. */
#define THRESH_ENOMEM (-2)

/* ---- About this build (not part of the detection interface) ----------- */

/* The library's release version, such as "0.1.0": a static string, never freed. */
THRESH_API const char *thresh_version(void);

/* The instruction set the kernels run on in this process: "scalar", "avx",
 * "avx2", "avx512" (x86-64) or "neon" (AArch64); a static string, never freed.
 * Chosen once per process from what the CPU and the operating system support;
 * the environment variable THRESH_ISA (same names) forces a path, falling back
 * to the best available one when the machine lacks it. Results are the same
 * bytes on every path. */
THRESH_API const char *thresh_isa(void);

/* ==== The block API ======================================================
 *
 * The nine oldest entry points: the drivers, which take one block, and the
 * kernels and prefix sums exported beside them, which take one range or one
 * batch of it, all numbering samples in 32 bits. Their names, signatures and
 * symbols never change, and they keep their own returns (a count, or nothing).
 */

/* ---- Drivers: whole blocks --------------------------------------------- */

/* Reads THRESH_BLOCK_LEN samples, squares `threshold` once in single precision and
 * writes the kept samples (x, y bit for bit) to out_values[0 .. 2*count-1] and
 * their sample numbers to out_indices[0 .. count-1], in ascending order; returns
 * count. Two passes over the block, no heap memory (128 KiB of the calling
 * thread's stack). Writes nothing past count. */
THRESH_API uint32_t thresh(const float *samples, float *out_values, uint32_t *out_indices,
                           float threshold);

/* Same contract and the same bytes as thresh, staged (each sample read once,
 * into staging): one pass over the block into sixteen heap staging buffers
 * (12 MiB), then a parallel merge; all
 * buffers are released before it returns. If an allocation fails it releases what
 * it got and computes the result with thresh's method, which needs no heap. */
THRESH_API uint32_t thresh2(const float *samples, float *out_values, uint32_t *out_indices,
                            float threshold);

/* Reads THRESH_BLOCK_LEN samples; for every chunk c writes its kept count to
 * stage_counts[c], the kept pairs to stage_values[c][0 .. 2*count-1] and their block
 * sample numbers to stage_indices[c][0 .. count-1]. Each stage_values[c] needs room
 * for 2 * THRESH_CHUNK_LEN floats and each stage_indices[c] for THRESH_CHUNK_LEN
 * entries; positions beyond the count are untouched. Allocates nothing. */
THRESH_API void thresh_many(const float *samples, float *const *stage_values,
                            uint32_t *const *stage_indices, uint32_t *stage_counts,
                            float threshold);

/* ---- Kernels: one range or one batch ----------------------------------- */

/* Reads samples lo .. hi-1 (absolute sample numbers, below 2^31) and stores the
 * number kept against thresh_sq into counts[slot]; that store is the only write
 * (0 when lo >= hi). */
THRESH_API void count_thresh(const float *samples, uint32_t *counts, uint32_t slot, uint32_t lo,
                             uint32_t hi, float thresh_sq);

/* Reads offsets[slot] once as the base b, then samples lo .. hi-1, and writes the
 * m-th kept sample to out_values[2(b+m)], out_values[2(b+m)+1] and its number to
 * out_indices[b+m]; writes exactly as many entries as count_thresh counts for the
 * same range and nothing else. */
THRESH_API void copy_above(const float *samples, float *out_values, uint32_t *out_indices,
                           const uint32_t *offsets, uint32_t slot, uint32_t lo, uint32_t hi,
                           float thresh_sq);

/* Does nothing: reads none of its arguments and writes no memory. Kept for callers
 * that link against it; it takes count_thresh's parameters so those calls compile. */
THRESH_API void count_thresh_avx(const float *samples, uint32_t *counts, uint32_t slot,
                                 uint32_t lo, uint32_t hi, float thresh_sq);

/* Reads batch samples 0 .. batch_len-1 and writes the m-th kept one to
 * out_values[2m], out_values[2m+1] and its number chunk * batch_len + k (mod 2^32)
 * to out_indices[m]; stores the kept count through `kept`, also when batch_len is 0.
 * The buffers need room for batch_len entries; nothing past the count is written. */
THRESH_API void copy_batch(const float *batch, float *out_values, uint32_t *out_indices,
                           uint32_t chunk, uint32_t *kept, uint32_t batch_len, float thresh_sq);

/* ---- Exclusive prefix sums (mod 2^32) ---------------------------------- */

/* Rewrites items[0 .. n-1] in place with the sum of the elements before each one and
 * returns the sum of all n. n = 0 returns 0 and touches nothing. */
THRESH_API uint32_t excl_prefix_sum(uint32_t *items, uint32_t n);

/* Reads items[0 .. n-1] (never written), writes sums[i] = items[0] + ... + items[i-1]
 * and returns the sum of all n. The arrays must not overlap. n = 0 returns 0 and
 * touches nothing. */
THRESH_API uint32_t rw_excl_prefix_sum(const uint32_t *items, uint32_t *sums, uint32_t n);

/* ==== The stream API =====================================================
 *
 * Streams of any length numbered in 64 bits: the scanner, the stored formats
 * and the datatypes converted to them, and the run tracker.
 */

/* ---- Scanning: any number of samples ---------------------------------- */

/* Staging memory for thresh_scan, owned by the caller through this handle. */
typedef struct thresh_scanner thresh_scanner;

/* Allocates a scanner and its staging memory (6 MiB per thread of the default
 * team, below); returns NULL when memory is short. */
THRESH_API thresh_scanner *thresh_scanner_new(void);

/* Releases a scanner and everything it holds, once no call is using it; NULL does nothing. */
THRESH_API void thresh_scanner_free(thresh_scanner *scanner);

/* Reads samples 0 .. n-1 (any n; `samples` needs only the alignment of a float)
 * and writes the m-th kept sample to out_values[2m], out_values[2m+1] and its
 * number first + k (mod 2^64) to out_indices[m], ascending; returns the count,
 * the same samples thresh keeps. Writes nothing past the count; n = 0 returns 0.
 * With a scanner each sample is read once, through the scanner's staging, and
 * nothing is allocated once the scanner has served a call at the current team
 * size; with NULL no heap is used and each sample is read twice. A scanner
 * serves one call at a time and is not meant to be shared between threads: a
 * call that finds its scanner in use by another runs as with NULL, with the same
 * result. Calls with distinct scanners (or NULL) may run at once. The result
 * never depends on the number of threads. */
THRESH_API uint64_t thresh_scan(thresh_scanner *scanner, const float *samples, uint64_t n,
                                uint64_t first, float threshold, float *out_values,
                                uint64_t *out_indices);

/* thresh_scan writing at most `capacity` kept samples (the first ones), for
 * outputs sized by an earlier thresh_count over samples that another thread
 * may change meanwhile; returns the kept count, above `capacity` when entries
 * had no room. */
THRESH_API uint64_t thresh_scan_bounded(thresh_scanner *scanner, const float *samples, uint64_t n,
                                        uint64_t first, float threshold, uint64_t capacity,
                                        float *out_values, uint64_t *out_indices);

/* Reads samples 0 .. n-1 and returns how many thresh_scan would keep, so a
 * caller can size its outputs exactly before scanning. Allocates nothing. */
THRESH_API uint64_t thresh_count(const float *samples, uint64_t n, float threshold);

/* ---- Stored formats: scanning and converting -------------------------- */

/* The stored formats: the layouts the scanner reads directly, two components
 * (x, y) in this host's byte order. Any other datatype is converted first
 * (thresh_convert). */
typedef enum thresh_format {
    THRESH_CF32 = 0, /* two floats: what thresh_scan reads */
    THRESH_CU8 = 1,  /* two uint8_t (rtl_sdr's .cu8) */
    THRESH_CI8 = 2,  /* two int8_t (HackRF's .cs8) */
    THRESH_CI16 = 3  /* two int16_t (.cs16: ci16_le on a little-endian host) */
} thresh_format;

/* What the stored-format functions return for a value that is not a thresh_format,
 * having read and written nothing; never a count, which is at most n. */
#define THRESH_BAD_FORMAT UINT64_MAX

/* thresh_scan on n samples stored in `format` at `samples` (cf32 needs a float's
 * alignment, the integer stored formats none): writes the m-th kept sample, converted
 * by the rule above, to out_values[2m], out_values[2m+1] and its number first + k
 * (mod 2^64) to out_indices[m], ascending; returns the count, the same bytes as
 * thresh_scan on the converted samples. Writes nothing past the count. Samples
 * are tested in registers a few thousand at a time and only the kept ones
 * converted for the output; each is read once from memory with a scanner,
 * twice without (no heap). The scanner's other terms are thresh_scan's. */
THRESH_API uint64_t thresh_scan_format(thresh_scanner *scanner, const void *samples, uint64_t n, uint64_t first,
                                       thresh_format format, float threshold, float *out_values,
                                       uint64_t *out_indices);

/* thresh_scan_format writing at most `capacity` kept samples (the first ones),
 * as thresh_scan_bounded does; returns the kept count. */
THRESH_API uint64_t thresh_scan_format_bounded(thresh_scanner *scanner, const void *samples, uint64_t n,
                                               uint64_t first, thresh_format format, float threshold,
                                               uint64_t capacity, float *out_values, uint64_t *out_indices);

/* Reads n samples stored in `format` and returns how many thresh_scan_format
 * would keep. Allocates nothing, writes nothing. */
THRESH_API uint64_t thresh_count_format(const void *samples, uint64_t n, thresh_format format, float threshold);

/* ---- Scanning: the thread team ---------------------------------------- */

/* A scanner's calls (thresh_scan, thresh_scan_format, their _bounded forms,
 * thresh_scanner_count and thresh_tracker_scan with it) run on a team of the
 * calling thread and the library's own threads; calls with NULL, and
 * thresh_count and thresh_count_format, on the default team: the OpenMP
 * runtime's (omp_get_max_threads(), so OMP_NUM_THREADS), at most
 * THRESH_THREADS_MAX. Between calls the library's threads sleep after a spin
 * of some tens of microseconds, so a host that waits between calls pays no
 * CPU for them. A call on fewer than THRESH_CHUNK_LEN samples runs on the
 * calling thread alone, and a call of n samples on at most n / THRESH_CHUNK_LEN
 * threads (a thread more costs more to wake and wait for than its share of
 * so short a call saves); a call runs on fewer threads when other calls hold
 * the library's, and on one in a process made by fork(). The result is the
 * same bytes at every team size.
 *
 * Memory: the staging, 6 MiB a thread of the largest team the scanner has
 * run (384 MiB at THRESH_THREADS_MAX), touched only as kept samples are
 * written to it; and a thread's stack (the system's default size) for each of
 * the library's threads, which live until the process ends. */

/* The largest team a call runs on: more threads are capped to this. */
#define THRESH_THREADS_MAX 64u

/* Sets the team the scanner's calls ask for: `threads` threads (above
 * THRESH_THREADS_MAX: that many), 1 for the calling thread alone, 0 for the
 * default team; allocates staging for it now. Returns THRESH_OK;
 * THRESH_EINVAL (nothing changes) for a NULL scanner, threads < 0 or a scanner
 * another call is using; THRESH_ENOMEM (the team stays as it was) when memory
 * for the staging is short. */
THRESH_API int thresh_scanner_set_threads(thresh_scanner *scanner, int threads);

/* Writes the team size the scanner's calls ask for to *threads (the default
 * team's size for a scanner set to 0) and returns THRESH_OK; THRESH_EINVAL,
 * writing nothing, when either pointer is NULL. */
THRESH_API int thresh_scanner_threads(const thresh_scanner *scanner, int *threads);

/* thresh_count_format on the scanner's team (NULL: the default team): writes
 * the count to *count and returns THRESH_OK; THRESH_EINVAL, writing nothing,
 * for count NULL, samples NULL with n > 0 or a `format` that is not a
 * thresh_format. Uses no staging; allocates nothing. */
THRESH_API int thresh_scanner_count(thresh_scanner *scanner, const void *samples, uint64_t n,
                                    thresh_format format, float threshold, uint64_t *count);

/* Every complex datatype of SigMF, by its SigMF name: the components' type
 * and, above 8 bits, their byte order (_le little-endian, _be big-endian). */
typedef enum thresh_datatype {
    THRESH_DATATYPE_CF64_LE = 0,
    THRESH_DATATYPE_CF64_BE = 1,
    THRESH_DATATYPE_CF32_LE = 2,
    THRESH_DATATYPE_CF32_BE = 3,
    THRESH_DATATYPE_CI32_LE = 4,
    THRESH_DATATYPE_CI32_BE = 5,
    THRESH_DATATYPE_CI16_LE = 6,
    THRESH_DATATYPE_CI16_BE = 7,
    THRESH_DATATYPE_CI8 = 8,
    THRESH_DATATYPE_CU32_LE = 9,
    THRESH_DATATYPE_CU32_BE = 10,
    THRESH_DATATYPE_CU16_LE = 11,
    THRESH_DATATYPE_CU16_BE = 12,
    THRESH_DATATYPE_CU8 = 13,
    THRESH_DATATYPE_COUNT = 14 /* how many there are, not a datatype */
} thresh_datatype;

/* What thresh_datatype_from_name returns for a name it does not know, and for
 * the name of a real (not complex) SigMF datatype such as "rf32_le". */
#define THRESH_DATATYPE_UNKNOWN (-1)
#define THRESH_DATATYPE_REAL (-2)

/* Reads the string `name` (a SigMF name, lower case, such as "ci16_le" or
 * "cu8") and returns its thresh_datatype; THRESH_DATATYPE_REAL for a real SigMF
 * datatype, THRESH_DATATYPE_UNKNOWN for anything else, NULL included. */
THRESH_API int thresh_datatype_from_name(const char *name);

/* The SigMF name of `datatype`, a static string; NULL for a value that is not a datatype. */
THRESH_API const char *thresh_datatype_name(thresh_datatype datatype);

/* Every datatype's name in enum order, comma-separated ("cf64_le, cf64_be, ...,
 * cu8"): a static string for messages that list them. */
THRESH_API const char *thresh_datatype_names(void);

/* Bytes one sample (both components) of `datatype` takes, 2 to 16; 0 for a
 * value that is not a datatype. */
THRESH_API uint32_t thresh_datatype_bytes(thresh_datatype datatype);

/* The stored format (thresh_format) the scanner reads `datatype` as on this host (cf32_le,
 * ci16_le, ci8 and cu8 on a little-endian one), or -1 when it has to be
 * converted with thresh_convert first, or is not a datatype. */
THRESH_API int thresh_datatype_format(thresh_datatype datatype);

/* Reads n samples of `datatype` at `stored` (any alignment) and writes them,
 * converted by the rule above, to out[0 .. 2n-1], nothing else; returns 0. The
 * two must not overlap. A value that is not a datatype returns
 * THRESH_DATATYPE_UNKNOWN, having read and written nothing. Runs on the
 * calling thread; allocates nothing. */
THRESH_API int thresh_convert(thresh_datatype datatype, const void *stored, uint64_t n, float *out);

/* ---- Runs: kept samples merged across calls --------------------------- */

/* A tracker reads a stream, call after call, with the numbers of its kept
 * samples, and merges them into runs: a kept sample joins the open run when at
 * most `gap` samples lie between it and the run's last kept sample
 * (number - last - 1 <= gap), and starts a new run otherwise. A run is decided
 * when a kept sample farther away arrives or when gap + 1 samples past its last
 * kept one have been fed without one, and is written by the call that decides
 * it. Its figures are |z|^2 = x*x + y*y in double (each product exact, the sum
 * rounded once) over every sample from its first kept one to its last, those
 * between included, summed in sample order: the same bytes however the stream
 * is cut into calls. Its verbs: feed takes samples with the numbers of the kept
 * ones, scan takes samples and finds the kept ones itself, flush ends the open
 * run while the stream goes on. A tracker serves one call at a time. */

/* One run. */
typedef struct thresh_run {
    uint64_t start;  /* number of its first kept sample */
    uint64_t length; /* last kept number - start + 1 */
    double peak;     /* the largest |z|^2 of its samples, NaN ones skipped (NaN only if all are) */
    double mean;     /* the sum of its samples' |z|^2 / length: NaN if one is NaN, else inf if one is */
} thresh_run;

/* What one feed or scan call took and gave. */
typedef struct thresh_fed {
    uint64_t samples; /* samples taken, from the call's first on */
    uint64_t kept;    /* kept numbers taken (by a scan: kept samples found among those taken) */
    uint64_t runs;    /* runs written to out[0 .. runs-1] */
} thresh_fed;

/* The state of one stream's runs, owned by the caller through this handle. */
typedef struct thresh_tracker thresh_tracker;

/* What a feed or scan call returns: it took every sample; */
#define THRESH_TRACKER_DONE 0
/* it stopped just before the sample deciding a run `out` has no room for; */
#define THRESH_TRACKER_FULL 1
/* it met a bad argument or kept number (see each function). */
#define THRESH_TRACKER_INVALID (-1)

/* Allocates a tracker for a stream whose first sample is numbered `first`, with
 * any gap (UINT64_MAX merges every kept sample into one run), and 16 MiB for
 * thresh_tracker_scan's kept numbers, touched only as they are written; returns
 * NULL when memory is short. A stream holds at most UINT64_MAX samples; their
 * numbers wrap modulo 2^64. */
THRESH_API thresh_tracker *thresh_tracker_new(uint64_t gap, uint64_t first);

/* Releases a tracker, dropping its open run; NULL does nothing. */
THRESH_API void thresh_tracker_free(thresh_tracker *tracker);

/* Reads samples 0 .. n-1, the stream's next n (NULL: not at hand, their |z|^2
 * counts as NaN), and kept[0 .. kept_count-1], the numbers of the kept ones
 * among them, ascending; writes the runs it decides to out[0 .. capacity-1] in
 * order and what it took to *fed. Returns THRESH_TRACKER_DONE, _FULL (pass the
 * samples and kept numbers not taken next time), or _INVALID: with tracker or
 * fed NULL, n past the stream's end, kept or out NULL with a count, nothing
 * happens; at a kept number not after the previous one or not among the n
 * samples, the call stops before it, having taken what precedes. Never writes
 * past out[fed->runs - 1]; no run is lost or written twice. */
THRESH_API int thresh_tracker_feed(thresh_tracker *tracker, const float *samples, uint64_t n,
                                   const uint64_t *kept, uint64_t kept_count, thresh_run *out,
                                   uint64_t capacity, thresh_fed *fed);

/* thresh_tracker_feed with the kept numbers found by thresh_scan (`scanner` may
 * be NULL, as there) over the samples, THRESH_BLOCK_LEN at a time. After _FULL,
 * pass the samples not taken, unchanged, next time: the kept numbers already
 * found among them are used again (if the threshold is the same), not scanned
 * anew. _INVALID (nothing happens) only for tracker or fed NULL, samples NULL
 * with n > 0, out NULL with capacity > 0, or n past the stream's end. */
THRESH_API int thresh_tracker_scan(thresh_tracker *tracker, thresh_scanner *scanner,
                                   const float *samples, uint64_t n, float threshold,
                                   thresh_run *out, uint64_t capacity, thresh_fed *fed);

/* Ends the open run where the stream has been fed so far: writes it to *out and
 * returns 1; returns 0, writing nothing, when no run is open or either pointer
 * is NULL. The stream goes on: the next kept sample starts a new run. */
THRESH_API int thresh_tracker_flush(thresh_tracker *tracker, thresh_run *out);

/* Deprecated: the old name of thresh_tracker_flush, the same function, kept for callers linked against it. */
THRESH_API int thresh_tracker_finish(thresh_tracker *tracker, thresh_run *out);

/* Writes the open run as it would end now to *out and returns 1; returns 0,
 * writing nothing, when none is open or either pointer is NULL. Changes nothing. */
THRESH_API int thresh_tracker_peek(const thresh_tracker *tracker, thresh_run *out);

/* The number of the next sample the tracker expects (first + samples fed,
 * modulo 2^64); 0 for NULL. */
THRESH_API uint64_t thresh_tracker_next(const thresh_tracker *tracker);

/* ---- Noise floor: thresholds for a false-alarm probability ----------- */

/* The noise floor N0 is the mean power of complex Gaussian noise, whose |z|^2
 * is exponential with mean N0 and median N0 ln 2. It is estimated per floor
 * window, a stream's samples k*window .. (k+1)*window - 1 by absolute number:
 *
 *   - measured: the samples numbered s with s mod 4096 < 256 (one in 16, the
 *     same ones however the stream is cut), their |z|^2 = fl(fl(x*x) + fl(y*y))
 *     in float as the test computes it; NaN and infinite ones are skipped;
 *   - estimate: of the m measured powers left, the one of rank (m - 1) / 2 in
 *     ascending order (the lower median), as a float p; N0 = the double
 *     quotient p / ln 2 (ln 2 the nearest double) rounded to float. With m = 0
 *     a window has no estimate; one whose median power is 0 (mostly zero
 *     samples) has N0 = 0.
 *   - floor of window k: the lower median of the estimates of windows k-3,
 *     k-2, k-1 (those of the stream that have one); if none of them has one,
 *     the latest estimate before k; if there is none, the first estimate of
 *     the stream (the first window's own, as a rule). The floor of window k
 *     is thus known once window k-1 has been measured, except at the stream's
 *     start, where the samples wait for the first window with an estimate.
 *   - threshold for a false-alarm probability P per sample: T2 = N0 ln(1/P)
 *     (the floor times the double -log(P), rounded to float), raised to the
 *     nearest square of a float: the threshold t is the smallest float with
 *     fl(t*t) >= T2, and fl(t*t) is the squared threshold, so a scan with t
 *     keeps exactly the samples whose |z|^2 exceeds it. Noise of power N0 is
 *     then kept with probability P. A floor of 0 gives t = 0 (every sample of
 *     nonzero power is kept); a window with no floor keeps nothing (t = inf).
 */

/* The floor window of thresh_floor_new's callers that have no reason to choose. */
#define THRESH_FLOOR_WINDOW 1048576u
/* A floor window is a positive multiple of this many samples: whole groups of measured ones. */
#define THRESH_FLOOR_WINDOW_STEP 4096u

/* Reads samples 0 .. n-1, numbered first .. first + n - 1, and writes their
 * estimate (N0 by the rule above, over the measured ones among them) to *n0
 * and the number of measured powers it used to *measured; with none, *n0 is
 * NaN and *measured 0. THRESH_EINVAL (nothing written): n0 or measured NULL,
 * samples NULL with n > 0, or first + n past 2^64 - 1 (as a feed refuses it).
 * Allocates about n / 2 bytes (THRESH_ENOMEM). */
THRESH_API int thresh_floor_estimate(const float *samples, uint64_t n, uint64_t first, float *n0,
                                     uint64_t *measured);

/* thresh_floor_estimate of n samples stored in `format` (any alignment), each
 * measured sample converted by the conversion rule first: the same estimate as
 * of the converted floats, with no room taken for them. THRESH_EINVAL also for
 * a bad format. */
THRESH_API int thresh_floor_estimate_format(const void *samples, uint64_t n, uint64_t first, thresh_format format,
                                            float *n0, uint64_t *measured);

/* Writes the threshold for noise of power n0 and false-alarm probability pfa
 * per sample to *threshold and its square fl(t*t) to *threshold_sq (rule
 * above). THRESH_EINVAL (nothing written): pfa not in (0, 1), n0 negative or
 * NaN, an output NULL. */
THRESH_API int thresh_floor_threshold(float n0, double pfa, float *threshold, float *threshold_sq);

/* A stream's floor windows, their estimates and thresholds, owned by the
 * caller; a floor serves one call at a time. */
typedef struct thresh_floor thresh_floor;

/* One floor window as thresh_floor_window reports it. */
typedef struct thresh_floor_info {
    uint64_t index;      /* k: the window is samples k*window .. (k+1)*window - 1 */
    uint64_t measured;   /* finite powers its estimate used (0: no estimate) */
    float n0;            /* its own estimate; NaN without one or before it is measured whole */
    float floor;         /* the N0 its threshold comes from; NaN: none (nothing kept) */
    float threshold;     /* t, for thresh_scan and the other scan calls */
    float threshold_sq;  /* fl(t*t): a sample is kept when its |z|^2 is above it */
} thresh_floor_info;

/* Allocates a floor for a stream whose first sample is numbered `first`, with
 * floor windows of `window` samples (a positive multiple of
 * THRESH_FLOOR_WINDOW_STEP) and false-alarm probability pfa per sample, in
 * (0, 1); writes it to *out. THRESH_EINVAL for a bad argument, THRESH_ENOMEM
 * (about window / 2 bytes are needed); *out is untouched then. */
THRESH_API int thresh_floor_new(uint64_t window, double pfa, uint64_t first, thresh_floor **out);

/* Releases a floor; NULL does nothing. */
THRESH_API void thresh_floor_free(thresh_floor *floor);

/* Measures samples 0 .. n-1, the stream's next n (numbered from the floor's
 * next), in pieces of any size: the same floors whatever the cut. A long call
 * (16384 samples or more per thread) is measured by the OpenMP runtime's
 * default team, with the same result. Allocates nothing. THRESH_EINVAL
 * (nothing done): floor NULL, samples NULL with n > 0, after
 * thresh_floor_end, or numbers past 2^64 - 1. */
THRESH_API int thresh_floor_feed(thresh_floor *floor, const float *samples, uint64_t n);

/* thresh_floor_feed on n samples stored in `format` (any alignment), each
 * measured sample converted by the conversion rule first: the same floors as
 * feeding the converted floats. THRESH_EINVAL also for a bad format. */
THRESH_API int thresh_floor_feed_format(thresh_floor *floor, const void *samples, uint64_t n,
                                        thresh_format format);

/* The stream ends: the window being measured is estimated from what it got,
 * so every fed sample gets a threshold. Further feeds are THRESH_EINVAL.
 * THRESH_EINVAL for floor NULL; a second call does nothing. */
THRESH_API int thresh_floor_end(thresh_floor *floor);

/* Writes to *next the number of the next sample to feed, and to *ready the
 * number below which every sample's threshold is known (from the floor's
 * first; ready may lie past next, as the floor of window k needs only windows
 * before it). THRESH_EINVAL for a NULL argument. */
THRESH_API int thresh_floor_ready(const thresh_floor *floor, uint64_t *next, uint64_t *ready);

/* Writes the floor window holding sample number `sample` to *info. THRESH_EINVAL
 * (nothing written): a NULL argument, `sample` before the stream's first, not
 * below ready, or in a window more than 64 windows before the one being fed
 * (their figures are dropped). */
THRESH_API int thresh_floor_window(const thresh_floor *floor, uint64_t sample, thresh_floor_info *info);

/* thresh_tracker_scan through `tracker` over samples 0 .. n-1, the tracker's
 * next n (numbered from thresh_tracker_next), each floor window's part with its
 * own threshold: measures those not fed to the floor yet (in the scan's own
 * pass over them, once the window's floor is known from the windows before
 * it; the stream's first window first), and scans up to the
 * end or to the first sample not below ready, or until `out` is full; writes
 * what it took to *fed. Pass the samples not taken (fed->samples < n), unchanged,
 * next time, with more after them while they wait for the stream's first
 * floor (at most one window and a call's samples; thresh_floor_end lets them
 * go). Kept samples of two windows merge into one run by the tracker's gap
 * rule as any do; each sample is kept by its own window's threshold. Same
 * runs however the stream is cut. THRESH_EINVAL (nothing done): a NULL floor,
 * tracker or fed, samples NULL with n > 0, out NULL with capacity > 0, the
 * tracker's next not between the floor's first and next, numbers past
 * 2^64 - 1, or samples not yet measured after thresh_floor_end; also when the
 * tracker is more than 64 windows behind the floor (what was taken until then
 * is in *fed). */
THRESH_API int thresh_floor_scan(thresh_floor *floor, thresh_tracker *tracker, thresh_scanner *scanner,
                                 const float *samples, uint64_t n, thresh_run *out, uint64_t capacity,
                                 thresh_fed *fed);

#ifdef __cplusplus
}
#endif

#endif /* THRESH_THRESH_H */
