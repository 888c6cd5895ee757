/* Umbrella header of the qdmemmgr C ABI. */
#ifndef QDMM_QDMM_H
#define QDMM_QDMM_H

#include "abi.h"
#include "guid.h"
#include "records.h"
#include "host.h"
#include "services.h"
#include "module.h"
#include "fs.h"
#include "ar.h"
#include "storage_class.h"

#endif
