/* The embedding interface: run the daemon inside another program, or as
 * the process itself (vek_main). A vek_main_configuration_t holds the
 * command line to run with; its creator owns it and frees it after
 * vek_run_main has returned. These functions use the C library's
 * allocator and report failures by their results; they never abort.
 * One vek_run_main at a time, on the thread that will be the main thread.
 * The header is C as well as C++: embedders may be written in either. */
#ifndef VEK_FEATURE_API_VEK_API_H
#define VEK_FEATURE_API_VEK_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vek_main_configuration_t vek_main_configuration_t;

/* A new handle whose command line is the program name "vek" alone, with no
 * owned arguments and no controller socket; null when allocation fails. */
vek_main_configuration_t *vek_main_configuration_new(void);

/* Makes ARGC/ARGV (program name first) CFG's command line. They are
 * borrowed and must outlive the run. Arguments the handle already owns stay
 * and still come after them. 0, or -1 when CFG is null. */
int vek_main_configuration_set_command_line(vek_main_configuration_t *cfg,
                                            int argc, char **argv);

/* Creates a connected pair of local stream sockets: the daemon will treat
 * one as its owning controller (it exits when that connection closes), and
 * the handle keeps it until freed. Returns the other end, which the caller
 * owns and speaks the control protocol on; -1 when the pair cannot be made
 * or the handle already has one, or CFG is null. */
int vek_main_configuration_setup_control_socket(vek_main_configuration_t *cfg);

/* Frees CFG: its owned extra arguments, its kept controller socket and the
 * handle itself. Accepts null. */
void vek_main_configuration_free(vek_main_configuration_t *cfg);

/* The product name and version of this daemon ("vek 0.4.9.18"); constant. */
const char *vek_api_get_provider_version(void);

/* Runs the daemon to its end with CFG's command line followed by its owned
 * arguments; returns the exit status. CFG stays owned by the caller and is
 * left unchanged. */
int vek_run_main(const vek_main_configuration_t *cfg);

/* Runs the daemon with ARGC/ARGV as the process entry does; returns the
 * exit status (1 when the handle cannot be allocated). */
int vek_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif

#endif /* VEK_FEATURE_API_VEK_API_H */
