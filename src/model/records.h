// Every record of the model, for code that needs many of them.
#pragma once

#include "model/alert.h"
#include "model/caps.h"
#include "model/comment.h"
#include "model/config.h"
#include "model/diagnosis.h"
#include "model/group_diagnosis.h"
#include "model/hop.h"
#include "model/interface.h"
#include "model/sample.h"
#include "model/settings.h"
#include "model/summary.h"
#include "model/target.h"
#include "model/trace.h"
