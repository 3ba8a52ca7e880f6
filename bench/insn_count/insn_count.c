/* A qemu TCG plugin that counts the guest instructions executed, per translated block, and at
 * exit writes every block that ran with its count to the file named by its argument out=PATH:
 *
 *   insn_count 1
 *   total INSTRUCTIONS
 *   block START BYTES INSTRUCTIONS EXECUTIONS      (START in hex, the rest in decimal)
 *
 * A block is counted as it is entered, whole, as qemu's own examples count: only a fault inside
 * a block, which ends the upgrader anyway, could make the count exceed what ran. A block that
 * was translated again appears once per translation; readers add them up. bench/run gives the
 * blocks to the symbols of the static program (nm) to split a run by where the instructions go.
 * Only the process that loaded the plugin writes: a forked child, between fork and exec, would
 * otherwise write its copy of the parent's counts over them. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qemu_plugin_api.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { kBlocksPerChunk = 4096 };

static const char kOutArgument[] = "out=";

struct block {
  uint64_t start;
  uint64_t bytes;
  uint64_t insns;
  uint64_t executions; /* qemu's inline add writes here as the block is entered */
};

/* Blocks live in chunks that never move, since qemu keeps a pointer to each counter. */
struct chunk {
  struct chunk* next;
  size_t used;
  struct block blocks[kBlocksPerChunk];
};

static struct chunk* chunks;
static pthread_mutex_t chunks_lock = PTHREAD_MUTEX_INITIALIZER;
static char* out_path;
static pid_t loading_process;

static struct block* new_block(void) {
  if (chunks == NULL || chunks->used == kBlocksPerChunk) {
    struct chunk* fresh = calloc(1, sizeof *fresh);
    if (fresh == NULL) {
      return NULL;
    }
    fresh->next = chunks;
    chunks = fresh;
  }
  return &chunks->blocks[chunks->used++];
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  size_t insns = qemu_plugin_tb_n_insns(tb);
  if (insns == 0) {
    return;
  }
  const struct qemu_plugin_insn* last = qemu_plugin_tb_get_insn(tb, insns - 1);
  uint64_t start = qemu_plugin_tb_vaddr(tb);
  pthread_mutex_lock(&chunks_lock);
  struct block* block = new_block();
  pthread_mutex_unlock(&chunks_lock);
  if (block == NULL) {
    /* Counting on without this block would print a total short by its runs. */
    qemu_plugin_outs("insn_count: out of memory\n");
    abort();
  }
  block->start = start;
  block->bytes = qemu_plugin_insn_vaddr(last) + qemu_plugin_insn_size(last) - start;
  block->insns = insns;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &block->executions, 1);
}

static int write_counts(FILE* out) {
  uint64_t total = 0;
  for (const struct chunk* c = chunks; c != NULL; c = c->next) {
    for (size_t i = 0; i < c->used; ++i) {
      total += c->blocks[i].insns * c->blocks[i].executions;
    }
  }
  if (fprintf(out, "insn_count 1\ntotal %llu\n", (unsigned long long)total) < 0) {
    return -1;
  }
  for (const struct chunk* c = chunks; c != NULL; c = c->next) {
    for (size_t i = 0; i < c->used; ++i) {
      const struct block* b = &c->blocks[i];
      if (b->executions != 0 &&
          fprintf(out, "block %llx %llu %llu %llu\n", (unsigned long long)b->start,
                  (unsigned long long)b->bytes, (unsigned long long)b->insns,
                  (unsigned long long)b->executions) < 0) {
        return -1;
      }
    }
  }
  return 0;
}

static void on_exit_guest(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  if (getpid() != loading_process) {
    return;
  }
  FILE* out = fopen(out_path, "w");
  if (out == NULL) {
    fprintf(stderr, "insn_count: %s: %s\n", out_path, strerror(errno));
    return;
  }
  int written = write_counts(out);
  int closed = fclose(out);
  if (written != 0 || closed != 0) {
    fprintf(stderr, "insn_count: %s: could not be written\n", out_path);
  }
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], kOutArgument, sizeof kOutArgument - 1) == 0) {
      out_path = argv[i] + sizeof kOutArgument - 1;
    } else {
      fprintf(stderr, "insn_count: unknown argument %s (out=PATH)\n", argv[i]);
      return -1;
    }
  }
  if (out_path == NULL || *out_path == '\0') {
    fprintf(stderr, "insn_count: needs out=PATH\n");
    return -1;
  }
  /* The argument is qemu's: a copy of it is the plugin's own for as long as the guest runs. */
  out_path = strdup(out_path);
  if (out_path == NULL) {
    return -1;
  }
  loading_process = getpid();
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_exit_guest, NULL);
  return 0;
}
