/* The public header from C: every entry point declared, callable, and right on a tiny case. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "row_guard.h"
#include "thresh/thresh.h"

/* Calls the library's C entry points one after another on inputs small enough to work out by hand,
   and compares each result with a literal. The steps share buffers such as vals and idx, so each
   check reads what the latest call left there and has to stay next to it. A failed check is
   counted and the run goes on, and the count decides the exit status at the end. */
static int failures = 0;
/* Evaluates its condition exactly once, since many conditions make the very call under test; the
   loop wrapper makes it one statement, even under an unbraced if. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

int main(void) {
    const char *missing = unavailable_row();
    if (missing) {
        printf("c_api: skipped: THRESH_ISA=%s is a row this machine cannot run (it runs %s)\n", missing, thresh_isa());
        return THRESH_TEST_SKIPPED;
    }
    /* Four interleaved pairs with squared magnitudes 25, 0.5, 36 and 1. At threshold 1 the last
       sits exactly on the limit and is not kept, so the expected count is 2, at positions 0 and 2. */
    const float s[8] = {3.f, 4.f, 0.5f, 0.5f, -0.f, -6.f, 1.f, 0.f};
    uint32_t counts[1] = {99}, offsets[1] = {0}, idx[4] = {0}, kept = 0;
    float vals[8] = {0};

    count_thresh(s, counts, 0, 0, 4, 1.f);
    CHECK(counts[0] == 2);
    copy_above(s, vals, idx, offsets, 0, 0, 4, 1.f);
    CHECK(idx[0] == 0 && idx[1] == 2 && vals[0] == 3.f && vals[3] == -6.f);
    count_thresh_avx(s, counts, 0, 0, 4, 1.f);
    /* Batch 2 of length 4 starts at index 8, so positions 0 and 2 come out as 8 and 10. */
    copy_batch(s, vals, idx, 2, &kept, 4, 1.f);
    CHECK(kept == 2 && idx[0] == 8 && idx[1] == 10);

    uint32_t items[3] = {1, 2, 3}, sums[3];
    /* Exclusive sums of 1, 2, 3 are 0, 1, 3 with total 6. This form goes first because the next
       one overwrites items. */
    CHECK(rw_excl_prefix_sum(items, sums, 3) == 6 && sums[2] == 3);
    CHECK(excl_prefix_sum(items, 3) == 6 && items[1] == 1);

    float *block = calloc(2 * (size_t)THRESH_BLOCK_LEN, sizeof *block);
    float *out_v = malloc(2 * (size_t)THRESH_BLOCK_LEN * sizeof *out_v);
    uint32_t *out_i = malloc((size_t)THRESH_BLOCK_LEN * sizeof *out_i);
    /* Status 2 keeps an allocation failure apart from failed checks, which give 1. */
    if (!block || !out_v || !out_i) return 2;
    block[2 * 777777 + 1] = 5.f;
    CHECK(thresh(block, out_v, out_i, 2.f) == 1 && out_i[0] == 777777);
    CHECK(thresh2(block, out_v, out_i, 2.f) == 1 && out_i[0] == 777777 && out_v[1] == 5.f);

    float *stage_v[THRESH_CHUNK_COUNT];
    uint32_t *stage_i[THRESH_CHUNK_COUNT], stage_n[THRESH_CHUNK_COUNT];
    for (unsigned c = 0; c < THRESH_CHUNK_COUNT; ++c) {
        /* Each chunk gets its own full-length slice of the block-sized buffers, so even a chunk
           that keeps everything stays within its slice. */
        stage_v[c] = out_v + 2 * (size_t)c * THRESH_CHUNK_LEN;
        stage_i[c] = out_i + (size_t)c * THRESH_CHUNK_LEN;
    }
    /* The negative threshold acts like 2 because only its square matters. With chunks of 131072,
       sample 777777 falls in chunk 5, and its stored index counts from the block's start. */
    thresh_many(block, stage_v, stage_i, stage_n, -2.f);
    CHECK(stage_n[5] == 1 && stage_n[0] == 0 && stage_i[5][0] == 777777);

    uint64_t idx64[4] = {0};
    thresh_scanner *scanner = thresh_scanner_new();
    CHECK(scanner != NULL);
    /* The base is 2^32 - 1, so the second kept index, base + 2, no longer fits in 32 bits. */
    CHECK(thresh_scan(scanner, s, 4, 4294967295u, 1.f, vals, idx64) == 2 && idx64[1] == 4294967297u &&
          vals[3] == -6.f);
    /* Starting one float later re-pairs the data as (4, 0.5), (0.5, -0), (-6, 1), on a pointer
       aligned for a float only; a null scanner is accepted. */
    CHECK(thresh_scan(NULL, s + 1, 3, 0, 1.f, vals, idx64) == 2 && idx64[0] == 0 && vals[0] == 4.f);
    CHECK(thresh_count(s, 4, 1.f) == 2);

    /* Stored formats: cu8 samples (255, 0), (128, 127), (0, 0) at an odd address are
       (+-0.99609375, ...), kept, then (+-0.00390625), not kept, then kept again. */
    const uint8_t cu8[7] = {9, 255, 0, 128, 127, 0, 0};
    const thresh_datatype datatype = (thresh_datatype)thresh_datatype_from_name("cu8");
    const thresh_format format = (thresh_format)thresh_datatype_format(datatype);
    CHECK(datatype == THRESH_DATATYPE_CU8 && format == THRESH_CU8);
    CHECK(thresh_datatype_bytes(datatype) == 2 && thresh_datatype_name(datatype)[1] == 'u');
    CHECK(thresh_datatype_from_name("rf32_le") == THRESH_DATATYPE_REAL);
    CHECK(thresh_datatype_from_name("cf16_le") == THRESH_DATATYPE_UNKNOWN);
    CHECK(thresh_datatype_names()[0] == 'c');
    CHECK(thresh_scan_format(scanner, cu8 + 1, 3, 10, THRESH_CU8, 1.f, vals, idx64) == 2 && idx64[0] == 10 &&
          idx64[1] == 12 && vals[0] == 0.99609375f && vals[1] == -0.99609375f);
    CHECK(thresh_scan_format_bounded(NULL, cu8 + 1, 3, 0, THRESH_CU8, 1.f, 1, vals, idx64) == 2);
    CHECK(thresh_count_format(cu8 + 1, 3, THRESH_CU8, 1.f) == 2);
    CHECK(thresh_count_format(cu8 + 1, 3, (thresh_format)9, 1.f) == THRESH_BAD_FORMAT);
    /* Conversion drops nothing, so the quiet middle sample appears at vals[2] and vals[3]. */
    CHECK(thresh_convert(THRESH_DATATYPE_CU8, cu8 + 1, 3, vals) == 0 && vals[2] == 0.00390625f &&
          vals[3] == -0.00390625f);
    CHECK(thresh_convert((thresh_datatype)THRESH_DATATYPE_COUNT, cu8, 1, vals) == THRESH_DATATYPE_UNKNOWN);
    thresh_scanner_free(scanner);
    free(block);
    free(out_v);
    free(out_i);

    /* Kept 0 and 2 have one sample between them: one run with gap 1, ended by flush; two with gap 0. */
    thresh_run runs[3];
    thresh_fed fed;
    const uint64_t kept_at[2] = {7, 9};
    thresh_tracker *tracker = thresh_tracker_new(1, 7);
    CHECK(tracker != NULL);
    /* No run is reported yet: only one sample follows the kept one at 9, so a kept sample at 11
       could still join within the gap of 1. */
    CHECK(thresh_tracker_feed(tracker, s, 4, kept_at, 2, runs, 3, &fed) == THRESH_TRACKER_DONE && fed.runs == 0);
    /* Peek leaves the run open, which is why flush can still return it. Its length of 3 and its
       mean include the quiet sample in the gap. */
    CHECK(thresh_tracker_peek(tracker, runs) == 1 && runs[0].length == 3);
    CHECK(thresh_tracker_flush(tracker, runs) == 1 && runs[0].start == 7 && runs[0].peak == 36.0 &&
          runs[0].mean == (25.0 + 0.5 + 36.0) / 3);
    CHECK(thresh_tracker_flush(tracker, runs) == 0 && thresh_tracker_finish(tracker, runs) == 0);
    /* Four samples fed from position 7 make 11 the next position, and flushing does not move it. */
    CHECK(thresh_tracker_next(tracker) == 11);
    thresh_tracker_free(tracker);
    /* finish, flush's old name, ends the same run the same way. */
    tracker = thresh_tracker_new(1, 7);
    CHECK(thresh_tracker_feed(tracker, s, 4, kept_at, 2, runs, 3, &fed) == THRESH_TRACKER_DONE && fed.runs == 0);
    /* runs[0] still holds the flushed run from the first tracker, so nothing in between may write
       to it. */
    CHECK(thresh_tracker_finish(tracker, runs + 1) == 1 && memcmp(&runs[0], &runs[1], sizeof runs[0]) == 0);
    CHECK(thresh_tracker_next(tracker) == 11);
    thresh_tracker_free(tracker);
    tracker = thresh_tracker_new(0, 0);
    /* With gap 0 the quiet sample at 1 splits the runs, and the unkept sample at 3 closes the
       second, so both arrive without a flush. */
    CHECK(thresh_tracker_scan(tracker, NULL, s, 4, 1.f, runs, 3, &fed) == THRESH_TRACKER_DONE && fed.runs == 2 &&
          fed.kept == 2 && runs[0].start == 0 && runs[1].start == 2 && runs[1].mean == 36.0);
    thresh_tracker_free(tracker);

    printf("c_api: %s\n", failures ? "FAILED" : "ok");
    return failures != 0;
}
