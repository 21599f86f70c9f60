/* libfdt's environment header includes <stdlib.h> but uses nothing of it in
   the image build, which has no C library. */
#ifndef KARVO_LIBFDT_IMAGE_STDLIB_H
#define KARVO_LIBFDT_IMAGE_STDLIB_H
#endif
