/*
 * Turns four error callbacks into a return value: ljCall publishes its jmp_buf in t_landing,
 * land() fills t_signal, runs the hook if one is set and jumps, and ljCall copies the signal to
 * its caller. Landing point and signal belong to a thread, so a signal must be raised on the
 * thread that entered ljCall. The hook and the two callback tables are shared by the whole
 * process.
 */
#include "longjmp_host.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static _Thread_local jmp_buf* t_landing;
static _Thread_local LjSignal t_signal;
static void (*g_inService)(void*);
static void* g_inServiceArg;

static _Noreturn void land(int direct, int noMemory, const char* code, uint32_t value, QdHandle handle) {
  if (t_landing == NULL) {
    fprintf(stderr, "longjmp host: a signal outside ljCall\n");
    abort();
  }
  memset(&t_signal, 0, sizeof t_signal);
  t_signal.direct = direct;
  t_signal.noMemory = noMemory;
  if (code != NULL) snprintf(t_signal.code, sizeof t_signal.code, "%s", code);
  t_signal.value = value;
  t_signal.handle = handle;
  if (g_inService != NULL) g_inService(g_inServiceArg);
  longjmp(*t_landing, 1);
}

static void signalError(QdHandle workspace, const char* code) { land(0, 0, code, 0, workspace); }
static void signalNoMemory(QdHandle workspace, uint32_t value) { land(0, 1, NULL, value, workspace); }
static void raiseError(const char* code, uint32_t zero) { land(1, 0, code, zero, NULL); }
static void raiseNoMemory(uint32_t value) { land(1, 1, NULL, value, NULL); }

static QdWorkspaceErrors g_workspaceErrors;
static QdDirectErrors g_directErrors;

const QdWorkspaceErrors* ljWorkspaceErrors(void) {
  g_workspaceErrors.signalError = signalError;
  g_workspaceErrors.signalNoMemory = signalNoMemory;
  return &g_workspaceErrors;
}

const QdDirectErrors* ljDirectErrors(void) {
  g_directErrors.raiseError = raiseError;
  g_directErrors.raiseNoMemory = raiseNoMemory;
  return &g_directErrors;
}

int ljCall(void (*op)(void*), void* arg, LjSignal* signal) {
  jmp_buf landing;
  /* Put back on both ways out, so that ljCall can nest and a signal lands in the innermost call. */
  jmp_buf* volatile outer = t_landing;
  t_landing = &landing;
  if (setjmp(landing) == 0) {
    op(arg);
    t_landing = outer;
    return 0;
  }
  t_landing = outer;
  *signal = t_signal;
  return 1;
}

void ljSetInService(void (*fn)(void*), void* arg) {
  g_inService = fn;
  g_inServiceArg = arg;
}
