/* ice_peer: libnice's ICE agent as the far end of the session ICE agent's
 * interop tests and benchmark (test-only; libnice never links into the
 * product).
 *
 *   ice_peer ADDRESS CONTROLLING(0|1) STREAMS COMPONENTS
 *
 * Gathers host candidates on ADDRESS only (127.0.0.1 or ::1), prints its
 * candidates and credentials as SDP between the lines "SDP-BEGIN" and
 * "SDP-END", then reads the other side's SDP from standard input (up to a
 * line "SDP-END") and starts its checks. It reports on standard output,
 * one line each:
 *   READY <stream> <component>          a component reached Ready
 *   SELECTED <stream> <component> <local ip> <local port> <remote ip> <remote port>
 *   FAILED <stream> <component>
 *   RECV <stream> <component> <text>     a datagram of media arrived
 * Each Ready component sends "nice <stream> <component>" once, and every
 * datagram received is answered with "echo " and the datagram.
 */
#include <agent.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static NiceAgent *agent;
static guint stream_ids[2];
static guint streams;
static guint components;
static GString *remote_sdp;

static int stream_index(guint stream_id) {
  for (guint i = 0; i < streams; ++i) {
    if (stream_ids[i] == stream_id) return (int)i;
  }
  return -1;
}

static void on_gathering_done(NiceAgent *a, guint stream_id, gpointer data) {
  (void)stream_id;
  (void)data;
  static guint done;
  if (++done < streams) return;
  gchar *sdp = nice_agent_generate_local_sdp(a);
  printf("SDP-BEGIN\n%sSDP-END\n", sdp);
  fflush(stdout);
  g_free(sdp);
}

static void on_state(NiceAgent *a, guint stream_id, guint component, guint state, gpointer data) {
  (void)data;
  const int index = stream_index(stream_id);
  if (state == NICE_COMPONENT_STATE_READY) {
    printf("READY %d %u\n", index, component);
    gchar text[64];
    snprintf(text, sizeof text, "nice %d %u", index, component);
    nice_agent_send(a, stream_id, component, (guint)strlen(text), text);
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    printf("FAILED %d %u\n", index, component);
  }
  fflush(stdout);
}

static void on_selected(NiceAgent *a, guint stream_id, guint component, NiceCandidate *local, NiceCandidate *remote,
                        gpointer data) {
  (void)a;
  (void)data;
  gchar l[NICE_ADDRESS_STRING_LEN], r[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&local->addr, l);
  nice_address_to_string(&remote->addr, r);
  printf("SELECTED %d %u %s %u %s %u\n", stream_index(stream_id), component, l, nice_address_get_port(&local->addr), r,
         nice_address_get_port(&remote->addr));
  fflush(stdout);
}

static void on_receive(NiceAgent *a, guint stream_id, guint component, guint len, gchar *buf, gpointer data) {
  (void)data;
  printf("RECV %d %u %.*s\n", stream_index(stream_id), component, (int)len, buf);
  fflush(stdout);
  if (len >= 5 && strncmp(buf, "echo ", 5) == 0) return;
  gchar reply[600];
  const int n = snprintf(reply, sizeof reply, "echo %.*s", (int)(len > 500 ? 500 : len), buf);
  nice_agent_send(a, stream_id, component, (guint)n, reply);
}

static gboolean on_stdin(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition;
  GMainLoop *loop = data;
  gchar *line = NULL;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  if (line == NULL) return TRUE;
  if (strncmp(line, "SDP-END", 7) == 0) {
    const int parsed = nice_agent_parse_remote_sdp(agent, remote_sdp->str);
    if (parsed <= 0) {
      printf("SDP-REFUSED %d\n", parsed);
      fflush(stdout);
    }
    g_string_truncate(remote_sdp, 0);
  } else {
    g_string_append(remote_sdp, line);
  }
  g_free(line);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: ice_peer ADDRESS CONTROLLING STREAMS COMPONENTS\n");
    return 2;
  }
  streams = (guint)atoi(argv[3]);
  components = (guint)atoi(argv[4]);
  if (streams < 1 || streams > 2 || components < 1 || components > 2) return 2;
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  /* Regular nomination (RFC 8445 section 8.1.1), as the session's agent
   * expects of a controlling peer. */
  agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                              NICE_AGENT_OPTION_REGULAR_NOMINATION);
  g_object_set(agent, "controlling-mode", atoi(argv[2]) != 0, "upnp", FALSE, "ice-tcp", FALSE, NULL);
  NiceAddress address;
  nice_address_init(&address);
  if (!nice_address_set_from_string(&address, argv[1])) return 2;
  nice_agent_add_local_address(agent, &address);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected), NULL);
  for (guint i = 0; i < streams; ++i) {
    stream_ids[i] = nice_agent_add_stream(agent, components);
    for (guint c = 1; c <= components; ++c) {
      nice_agent_attach_recv(agent, stream_ids[i], c, g_main_loop_get_context(loop), on_receive, NULL);
    }
  }
  for (guint i = 0; i < streams; ++i) nice_agent_gather_candidates(agent, stream_ids[i]);
  remote_sdp = g_string_new(NULL);
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  g_string_free(remote_sdp, TRUE);
  return 0;
}
