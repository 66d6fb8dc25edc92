// The rooms of the private extension `thresh._thresh`, each registering its own
// names; module.cpp calls them in turn. The public API, with its signatures and
// docstrings, is the Python package around it.
#pragma once

#include <pybind11/pybind11.h>

namespace thresh_py {

void bind_inputs(pybind11::module_ &m);   // inputs.cpp: _datatype, _DATATYPES; what the checks look up at import
void bind_gather(pybind11::module_ &m);   // gather.cpp: _convert
void bind_block(pybind11::module_ &m);    // block.cpp: thresh, thresh2
void bind_detect(pybind11::module_ &m);   // detect.cpp: detect
void bind_tracker(pybind11::module_ &m);  // tracker.cpp: _Tracker, _runs
void bind_recording(pybind11::module_ &m);  // recording.cpp: the recording layer's rules (_open_recording, ...)
void bind_extract(pybind11::module_ &m);    // extract.cpp: _extract, each run as its own SigMF recording
void bind_floor(pybind11::module_ &m);      // floor.cpp: _noise_floor, _FloorTracker, FLOOR_WINDOW

}  // namespace thresh_py
