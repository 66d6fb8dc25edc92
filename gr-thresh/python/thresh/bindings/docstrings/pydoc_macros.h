/* D(block, member) names the docstring constant __doc_gr_thresh_<block>_<member>. */
#ifndef THRESH_PYDOC_MACROS_H
#define THRESH_PYDOC_MACROS_H

/* Picks by argument count: D(detector) makes NAME THRESH_DOC1, while D(detector, make) shifts the
   list so it is THRESH_DOC2. */
#define THRESH_DOC_PICK(_1, _2, NAME, ...) NAME
#define THRESH_DOC1(block) __doc_gr_thresh_##block
#define THRESH_DOC2(block, member) __doc_gr_thresh_##block##_##member
/* The trailing comma leaves the variadic part an argument, though empty, when only a block is
   given. */
#define D(...) THRESH_DOC_PICK(__VA_ARGS__, THRESH_DOC2, THRESH_DOC1, )(__VA_ARGS__)

#endif
