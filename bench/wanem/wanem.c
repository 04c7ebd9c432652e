// wanem.c: a small wide-area-network emulator for one network namespace (the kernel here has no sch_netem).
// Packets sent to an NFQUEUE (iptables ... -j NFQUEUE --queue-num Q) are held in user space for
// delay +/- jitter (normal distribution, per-flow order kept: a packet never leaves before an earlier packet
// of the same 4-tuple) and dropped with probability loss.  GSO packets are segmented by the kernel before
// queueing (no NFQA_CFG_F_GSO), so with `ip link set lo mtu 1500` every packet is one 1500-byte segment.
//
//   gcc -O2 -o wanem wanem.c -lnetfilter_queue -lnfnetlink -lm     (apt: libnetfilter-queue-dev)
//   wanem QUEUE DELAY_MS JITTER_MS LOSS_PCT MAX_SECS STATSFILE
// Ends on SIGTERM/SIGINT or after MAX_SECS (then accepts what it still holds); writes one stats line to STATSFILE.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <math.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// seq breaks ties: packets of a flow clamped to the same departure time
// leave in the order they came (a heap alone would release them in any
// order, and TCP would see reordering the path is not meant to have).
typedef struct { int64_t t; uint64_t seq; uint32_t id; } Item;
static Item *heap; static size_t hn, hcap;
static uint64_t next_seq;
static int before(const Item *a, const Item *b) { return a->t < b->t || (a->t == b->t && a->seq < b->seq); }
static struct nfq_q_handle *qh;
static double delay_ns, jitter_ns, loss;
static int64_t flow_last[65536];
static uint64_t n_in, n_drop, n_out, hmax, n_enobufs;
static double delay_sum;
static volatile sig_atomic_t stop_flag;
static uint64_t rng = 0x9E3779B97F4A7C15ull;

static uint64_t xr(void) { rng ^= rng << 13; rng ^= rng >> 7; rng ^= rng << 17; return rng; }
static double u01(void) { return (xr() >> 11) * (1.0 / 9007199254740992.0); }
static double gauss(void) { double a = u01(), b = u01(); if (a < 1e-12) a = 1e-12; return sqrt(-2 * log(a)) * cos(2 * M_PI * b); }
static int64_t now_ns(void) { struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts); return ts.tv_sec * 1000000000ll + ts.tv_nsec; }

static void push(int64_t t, uint32_t id) {
    if (hn == hcap) { hcap = hcap ? hcap * 2 : 4096; heap = realloc(heap, hcap * sizeof *heap); if (!heap) abort(); }
    Item it = {t, next_seq++, id};
    size_t i = hn++;
    while (i && before(&it, &heap[(i - 1) / 2])) { heap[i] = heap[(i - 1) / 2]; i = (i - 1) / 2; }
    heap[i] = it;
    if (hn > hmax) hmax = hn;
}
static Item pop(void) {
    Item top = heap[0], last = heap[--hn];
    size_t i = 0;
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= hn) break;
        if (c + 1 < hn && before(&heap[c + 1], &heap[c])) c++;
        if (!before(&heap[c], &last)) break;
        heap[i] = heap[c]; i = c;
    }
    if (hn) heap[i] = last;
    return top;
}

static int cb(struct nfq_q_handle *q, struct nfgenmsg *m, struct nfq_data *d, void *u) {
    (void)m; (void)u;
    struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(d);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    n_in++;
    if (loss > 0 && u01() < loss) { n_drop++; return nfq_set_verdict(q, id, NF_DROP, 0, NULL); }
    unsigned char *p = NULL;
    int len = nfq_get_payload(d, &p);
    uint32_t h = 0;
    if (len >= 24 && p) {
        const struct iphdr *ip = (const struct iphdr *)p;
        uint32_t ports = 0;
        if (len >= ip->ihl * 4 + 4) memcpy(&ports, p + ip->ihl * 4, 4);
        h = ip->saddr * 2654435761u ^ ip->daddr * 40503u ^ ports * 2246822519u;
        h = (h ^ (h >> 16)) & 0xffff;
    }
    int64_t now = now_ns();
    double dl = delay_ns + (jitter_ns > 0 ? jitter_ns * gauss() : 0);
    if (dl < 0) dl = 0;
    int64_t t = now + (int64_t)dl;
    if (t < flow_last[h]) t = flow_last[h];     // keep the order of a flow
    flow_last[h] = t;
    delay_sum += (double)(t - now);
    if (t <= now) { n_out++; return nfq_set_verdict(q, id, NF_ACCEPT, 0, NULL); }
    push(t, id);
    return 0;
}

static void on_sig(int s) { (void)s; stop_flag = 1; }

int main(int argc, char **argv) {
    if (argc < 7) { fprintf(stderr, "usage: %s QUEUE DELAY_MS JITTER_MS LOSS_PCT MAX_SECS STATSFILE\n", argv[0]); return 2; }
    int qn = atoi(argv[1]);
    delay_ns = atof(argv[2]) * 1e6; jitter_ns = atof(argv[3]) * 1e6; loss = atof(argv[4]) / 100.0;
    int64_t end = now_ns() + (int64_t)(atof(argv[5]) * 1e9);
    rng ^= (uint64_t)now_ns() * 0x2545F4914F6CDD1Dull;
    signal(SIGTERM, on_sig); signal(SIGINT, on_sig);
    struct nfq_handle *h = nfq_open();
    if (!h) { perror("nfq_open"); return 1; }
    nfq_unbind_pf(h, AF_INET); nfq_bind_pf(h, AF_INET);
    qh = nfq_create_queue(h, qn, &cb, NULL);
    if (!qh) { perror("nfq_create_queue"); return 1; }
    if (nfq_set_mode(qh, NFQNL_COPY_PACKET, 64) < 0) { perror("nfq_set_mode"); return 1; }
    nfq_set_queue_maxlen(qh, 200000);
    nfnl_rcvbufsiz(nfq_nfnlh(h), 64 << 20);
    int fd = nfq_fd(h);
    char buf[65536] __attribute__((aligned));
    printf("ready\n"); fflush(stdout);
    while (!stop_flag && now_ns() < end) {
        int64_t now = now_ns();
        while (hn && heap[0].t <= now) { Item it = pop(); nfq_set_verdict(qh, it.id, NF_ACCEPT, 0, NULL); n_out++; }
        int64_t wait = hn ? heap[0].t - now : 50000000;
        if (wait > 50000000) wait = 50000000;
        struct timespec ts = {wait / 1000000000, wait % 1000000000};
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = ppoll(&pfd, 1, &ts, NULL);
        if (r > 0) {
            for (int k = 0; k < 256; k++) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) { if (errno == ENOBUFS) { n_enobufs++; continue; } break; }
                nfq_handle_packet(h, buf, (int)n);
            }
        }
    }
    while (hn) { Item it = pop(); nfq_set_verdict(qh, it.id, NF_ACCEPT, 0, NULL); n_out++; }
    FILE *f = fopen(argv[6], "w");
    if (f) {
        fprintf(f, "{\"queued\": %llu, \"dropped\": %llu, \"accepted\": %llu, \"held_max\": %llu, \"enobufs\": %llu, "
                   "\"mean_added_delay_ms\": %.2f}\n", (unsigned long long)n_in, (unsigned long long)n_drop,
                (unsigned long long)n_out, (unsigned long long)hmax, (unsigned long long)n_enobufs,
                n_in > n_drop ? delay_sum / (double)(n_in - n_drop) / 1e6 : 0.0);
        fclose(f);
    }
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 0;
}
