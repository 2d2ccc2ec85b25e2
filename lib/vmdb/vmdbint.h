// The engine's internal interface as one include for the connection layer
// and the engine's sources: every module header, each declaring the records
// its module owns and the operations the others call. Nothing here takes a
// lock unless its comment says so.
#pragma once

#include "vmdb/cbtree.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdballoc.h"
#include "vmdb/vmdbbuiltin.h"
#include "vmdb/vmdbcb.h"
#include "vmdb/vmdbctx.h"
#include "vmdb/vmdbdb.h"
#include "vmdb/vmdbdebug.h"
#include "vmdb/vmdbschema.h"
#include "vmdb/vmdbtx.h"
#include "vmdb/vmdbvalue.h"
#include "vmdb/vmdbwalk.h"
