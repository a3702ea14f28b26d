// spawn N PROG FILE: runs PROG N times with standard input from FILE and
// output to /dev/null; prints the median and 10th-percentile wall time and
// the mean CPU time per run. A steadier start-up figure than a shell-based
// timer on a loaded machine. Build: cc -O2 bench/spawn.c -o spawn
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static int cmp(const void*a,const void*b){double x=*(double*)a,y=*(double*)b;return x<y?-1:x>y;}
int main(int argc,char**argv){int n=atoi(argv[1]);double*w=malloc(n*sizeof(double));
for(int i=0;i<n;i++){struct timespec a,b;clock_gettime(CLOCK_MONOTONIC,&a);pid_t p=fork();
if(!p){int f=open(argv[3],O_RDONLY);dup2(f,0);int d=open("/dev/null",O_WRONLY);dup2(d,1);dup2(d,2);execv(argv[2],argv+2);_exit(127);}
int st;waitpid(p,&st,0);clock_gettime(CLOCK_MONOTONIC,&b);w[i]=(b.tv_sec-a.tv_sec)*1e6+(b.tv_nsec-a.tv_nsec)/1e3;}
struct rusage r;getrusage(RUSAGE_CHILDREN,&r);double cpu=(r.ru_utime.tv_sec+r.ru_stime.tv_sec)*1e6+r.ru_utime.tv_usec+r.ru_stime.tv_usec;
qsort(w,n,sizeof(double),cmp);printf("%-28s median %7.0f us  p10 %7.0f us  cpu/run %6.0f us\n",argv[2],w[n/2],w[n/10],cpu/n);}
