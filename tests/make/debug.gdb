# make test's debug step (tools/front_doors.sh) feeds these to make gdb: a
# breakpoint in the help command, run to it, one instruction back through
# the model's history, then the entry and return of help's write, caught
# by the VEXO name make gdb's data directory gives it (Linux numbers write
# 64, VEXO 1), back to instruction 100 with make gdb's vgoto (the shell
# runs on from there, through what it already did), then detach and let
# the shell run on.
set pagination off
set confirm off
break cmd_help
continue
set $at_break = $pc
reverse-stepi
if $pc != $at_break
  printf "reverse: pc 0x%lx, one instruction before 0x%lx\n", $pc, $at_break
else
  printf "reverse-stepi did not move from 0x%lx\n", $at_break
end
delete 1
catch syscall write
continue
continue
delete
vgoto 100
monitor icount
detach
quit
