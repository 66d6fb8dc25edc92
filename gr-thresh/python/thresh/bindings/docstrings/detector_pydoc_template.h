/* Docstrings of the detector bindings, written by hand (no Doxygen extraction). */
#include "pydoc_macros.h"

/* Holds the help text Python shows for the detector class, its constructor and its methods. Each
   name ends in the arguments the bindings pass to D(), so the two must be renamed together. */
static const char* __doc_gr_thresh_detector = R"doc(
Tags the runs of kept samples (magnitude above a threshold) and sends each run as a PDU.

One complex input; one complex output carrying the input unchanged. A sample (x, y) is kept
when fl(fl(x*x) + fl(y*y)) > fl(threshold*threshold), in single precision, so NaN is never
kept. Two kept samples a < b are in one run when at most `gap` samples lie between them
(b - a - 1 <= gap). Stream tags "burst" (GNU Radio's burst tagger key): True on a run's first
sample, False on the sample after its last. Message port "pdus": one PDU per run,
(dict {start: uint64 offset, length: uint64, peak_db: double, mean_db: double} . c32vector),
in fragments of at most `max_length` samples; peak_db and mean_db are 10 log10 of the largest
and of the mean x*x + y*y (double, full scale 1.0) over the PDU's samples, those between kept
ones included.)doc";

/* The signature line repeats the py::arg defaults of the bindings, so change both together. */
static const char* __doc_gr_thresh_detector_make = R"doc(
detector(threshold, gap=0, max_length=1048576, threads=0, pfa=0)

threshold: magnitude threshold (float32); gap: kept samples with at most this many samples
between them join one run (0 to 16777216: the block holds up to gap samples while a run may
grow); max_length: most samples in one PDU (at least 1); threads: threads each scan runs on
(0: the library's default team; the runs are the same for every value); pfa: 0 to use the
threshold, or a false-alarm probability per sample in (0, 1): each floor window of 1048576
items then gets the threshold that keeps noise with that probability, from the noise floor of
the windows before it (the runs of thresh-detect --pfa), and each PDU carries floor_db and
threshold_db.)doc";

/* A window's squared threshold is its noise floor times ln(1/pfa): for 0.001, about 6.9 times the
   floor. */
static const char* __doc_gr_thresh_detector_pfa =
    R"doc(The false-alarm probability per sample the thresholds follow; 0: the magnitude threshold.)doc";

/* The value is held in a std::atomic<float>; with a nonzero pfa the floor's thresholds decide
   instead. */
static const char* __doc_gr_thresh_detector_set_threshold =
    R"doc(Threshold for the samples not yet scanned; safe from any thread.)doc";

static const char* __doc_gr_thresh_detector_threshold = R"doc(The current threshold.)doc";

/* With gap 2, kept samples 10 and 13 share a run (13 - 10 - 1 = 2), while 10 and 14 do not. */
static const char* __doc_gr_thresh_detector_gap = R"doc(The most samples between two kept ones of one run.)doc";

/* At 1048576, a run of 2500000 samples goes out as 1048576, 1048576 and 402848. */
static const char* __doc_gr_thresh_detector_max_length =
    R"doc(The most samples one PDU carries.)doc";

/* A scan may use fewer: 400000 samples run on at most 3 threads, one per whole 131072. */
static const char* __doc_gr_thresh_detector_threads =
    R"doc(The threads each scan runs on as given (0: the library's default team).)doc";
