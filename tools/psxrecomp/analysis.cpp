// tools/psxrecomp/analysis.cpp: function discovery, extents and jump tables.
#include "tools/psxrecomp/analysis.h"

#include "tools/psxrecomp/mips.h"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace {

// Finds the functions of a MIPS image by following control flow from known entries, and records
// the code, branch labels and jump tables of each. analyse_program first explores to collect call
// targets until no new one appears, then explores every entry again with the full set, so that
// jumps between functions are seen as tail calls. explore works through a queue of addresses and
// marks a function as failed instead of stopping the whole run. For jumps through a register it
// calls detect_jump_table, which reads backwards through the code. Explorer holds visit marks that
// are reused from one exploration to the next.
struct Explorer {
    const RecompProgram *prog;
    const RecompImage *img;
    std::vector<uint32_t> stamp; // per image word: the exploration that last reached it
    std::vector<uint32_t> coded; // per image word: the exploration that last listed it as code
    uint32_t cur = 0;
};

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Marks a as reached by ordinary control flow; true when it already was.
bool reached(Explorer &ex, uint32_t a)
{
    // The index is not checked here, so a must already be known to lie in the image.
    uint32_t &s = ex.stamp[(a - ex.img->base) / 4];
    if (s == ex.cur)
        return true;
    s = ex.cur;
    return false;
}

// Marks a as part of the function (a delay slot is code without being reached on its own);
// true when it already was.
bool listed(Explorer &ex, uint32_t a)
{
    uint32_t &s = ex.coded[(a - ex.img->base) / 4];
    if (s == ex.cur)
        return true;
    s = ex.cur;
    return false;
}

// The nearest instruction before `from` (within 24 instructions, not crossing a jump) that
// writes reg; 0 when there is none.
uint32_t find_writer(const RecompImage &img, int reg, uint32_t from)
{
    for (int i = 1; i <= 24; i++) {
        const uint32_t a = from - 4u * i;
        // The search goes by address, not by control flow. a >= from catches a subtraction that
        // wraps below zero.
        if (a >= from || !img.contains(a))
            return 0;
        const Insn in = insn_decode(img.word(a));
        const InsnClass c = insn_class(in);
        // Conditional branches do not stop the search, since a switch has its range check's branch
        // among these instructions.
        if (c == IC_J || c == IC_JR || c == IC_JAL || c == IC_JALR || c == IC_INVALID)
            return 0;
        if (insn_dest(in) == reg)
            return a;
    }
    return 0;
}

// Works out the constant in reg just before the given address by going back through its writers.
// Only lui, addiu and ori are understood; another writer gives false. For lui 0x8001 followed by
// addiu -16 the result is 0x8000FFF0.
bool eval_const(const RecompImage &img, int reg, uint32_t before, int depth, uint32_t *out)
{
    // Allows a chain of five writers, where the usual lui and addiu pair needs two.
    if (depth > 4)
        return false;
    const uint32_t w = find_writer(img, reg, before);
    if (!w)
        return false;
    const Insn in = insn_decode(img.word(w));
    uint32_t v;
    switch (in.op) {
    case OP_LUI:
        *out = in.imm << 16;
        return true;
    case OP_ADDIU:
        if (in.rs == 0) { *out = in.simm; return true; }
        // Searches before w, so an instruction that reads and writes the same register finds the
        // older value.
        if (!eval_const(img, (int)in.rs, w, depth + 1, &v)) return false;
        *out = v + in.simm;
        return true;
    case OP_ORI:
        if (in.rs == 0) { *out = in.imm; return true; }
        if (!eval_const(img, (int)in.rs, w, depth + 1, &v)) return false;
        *out = v | in.imm;
        return true;
    default:
        return false;
    }
}

// Recognises the compilers' switch: sltiu t,i,N ... sll k,i,2; lui/addiu c; addu b,k,c;
// lw r,off(b); jr r. Fills the case targets on success.
bool detect_jump_table(const RecompImage &img, uint32_t jr_addr, int reg,
                       std::vector<uint32_t> *targets)
{
    const uint32_t lw_at = find_writer(img, reg, jr_addr);
    if (!lw_at)
        return false;
    const Insn lw = insn_decode(img.word(lw_at));
    if (lw.op != OP_LW || lw.rs == 0)
        return false;
    const uint32_t add_at = find_writer(img, (int)lw.rs, lw_at);
    if (!add_at)
        return false;
    const Insn add = insn_decode(img.word(add_at));
    if (add.op != OP_SPECIAL || add.funct != FN_ADDU)
        return false;
    // addu may have its operands in either order, so each is tried as the table's base. A continue
    // below gives up one order and tries the other.
    const int pair[2][2] = {{(int)add.rs, (int)add.rt}, {(int)add.rt, (int)add.rs}};
    for (const auto &p : pair) {
        uint32_t base;
        if (!eval_const(img, p[0], add_at, 0, &base))
            continue;
        const uint32_t sll_at = find_writer(img, p[1], add_at);
        if (!sll_at)
            continue;
        const Insn sll = insn_decode(img.word(sll_at));
        if (sll.op != OP_SPECIAL || sll.funct != FN_SLL || sll.sa != 2)
            continue;
        // The bound must be tested on the register as it was before scaling, so the search below
        // looks for this one.
        const uint32_t index_reg = sll.rt;
        uint32_t count = 0;
        // The nearest matching sltiu wins. A bound of 5 means indexes 0 to 4, so five table
        // entries.
        for (int i = 1; i <= 32 && !count; i++) {
            const uint32_t a = add_at - 4u * i;
            if (a >= add_at || !img.contains(a))
                break;
            const Insn in = insn_decode(img.word(a));
            const InsnClass c = insn_class(in);
            if (c == IC_J || c == IC_JR || c == IC_JAL || c == IC_JALR)
                break;
            if (in.op == OP_SLTIU && in.rs == index_reg)
                count = in.simm;
        }
        // Zero means no usable bound was found. The cap also rejects a negative immediate, which
        // is a huge unsigned number, and keeps 4 * count from overflowing.
        if (count == 0 || count > 4096)
            continue;
        const uint32_t table = base + lw.simm;
        if ((table & 3) || !img.contains(table, 4 * count))
            continue;
        // Gathered aside so that targets stays untouched unless the whole table is good.
        std::vector<uint32_t> t;
        bool good = true;
        for (uint32_t i = 0; i < count && good; i++) {
            const uint32_t target = img.word(table + 4 * i);
            good = !(target & 3) && img.contains(target);
            // Cases that share a body are stored once: entries A, B, A, C give A, B, C. The list
            // therefore cannot be indexed by case number.
            if (good && std::find(t.begin(), t.end(), target) == t.end())
                t.push_back(target);
        }
        if (!good)
            continue;
        *targets = std::move(t);
        return true;
    }
    return false;
}

// Walks one function's control flow. With calls_out set (discovery), jumps to addresses that
// are not yet known entries are followed; calls are reported.
void explore(Explorer &ex, RecompFunction *fn, std::set<uint32_t> *calls_out)
{
    const RecompImage &img = *ex.img;
    const RecompProgram &prog = *ex.prog;
    // Makes all marks of earlier explorations stale without clearing the arrays. They are filled
    // with 0, so the first run must use 1.
    ex.cur++;
    std::deque<uint32_t> work{fn->entry};
    std::vector<uint32_t> code;
    auto fail = [&](const std::string &why) {
        // Only the first failure is kept; clearing ok also ends the main loop.
        if (fn->ok) {
            fn->ok = false;
            fn->error = why;
        }
    };
    auto in_site_span = [&](uint32_t a) {
        // upper_bound gives the first site after a, so one step back is the last site at or before
        // it. A site at 0x1000 with span 3 has 0x1004 and 0x1008 inside; its own start does not
        // count.
        auto it = prog.sites.upper_bound(a);
        if (it == prog.sites.begin())
            return false;
        --it;
        return it->first < a && a < it->first + 4 * it->second->span;
    };
    auto add_call = [&](uint32_t t) {
        // In the second pass calls_out is null and calls are not collected.
        if (calls_out && img.contains(t) && !prog.externals.count(t))
            calls_out->insert(t);
    };
    auto is_other_entry = [&](uint32_t t) {
        // A jump to the function's own entry is a loop, not a tail call.
        return t != fn->entry && (prog.entries.count(t) || prog.externals.count(t));
    };
    while (!work.empty() && fn->ok) {
        const uint32_t a = work.front();
        work.pop_front();
        if (!img.contains(a)) {
            fail("control flow leaves the image at " + hex8(a));
            break;
        }
        if (reached(ex, a))
            continue;
        if (in_site_span(a)) {
            fail("a jump lands inside the channel site span at " + hex8(a));
            break;
        }
        // The address may already be listed as a delay slot; the check keeps it from entering code
        // twice.
        if (!listed(ex, a))
            code.push_back(a);
        auto site = prog.sites.find(a);
        if (site != prog.sites.end()) {
            for (uint32_t i = 1; i < site->second->span; i++) {
                const uint32_t s = a + 4 * i;
                if (!img.contains(s)) {
                    fail("channel site at " + hex8(a) + " runs past the image");
                    // Leaves only the inner loop; the outer one ends because ok is now false.
                    break;
                }
                const InsnClass c = insn_class(insn_decode(img.word(s)));
                if (c != IC_NORMAL) {
                    fail("channel site at " + hex8(a) + " spans a branch or jump");
                    break;
                }
                reached(ex, s);
                if (!listed(ex, s))
                    code.push_back(s);
            }
            // The site is passed as one piece: with span 3 at 0x1000 the walk goes on at 0x100C.
            work.push_back(a + 4 * site->second->span);
            continue;
        }
        const Insn in = insn_decode(img.word(a));
        const InsnClass c = insn_class(in);
        if (c == IC_INVALID) {
            fail("reserved or non-R3000A instruction " + hex8(in.word) + " at " + hex8(a));
            break;
        }
        if (c == IC_NORMAL) {
            work.push_back(a + 4);
            continue;
        }
        const uint32_t d = a + 4;
        if (!img.contains(d)) {
            fail("delay slot of " + hex8(a) + " lies outside the image");
            break;
        }
        if (insn_class(insn_decode(img.word(d))) != IC_NORMAL) {
            fail("branch, jump or invalid instruction in the delay slot at " + hex8(d));
            break;
        }
        auto ds = prog.sites.find(d);
        // A longer site would reach past the single instruction that runs in the slot.
        if (ds != prog.sites.end() && ds->second->span != 1) {
            fail("channel site of several instructions in the delay slot at " + hex8(d));
            break;
        }
        // Listed but not marked as reached, so a jump straight to the slot is still walked as
        // ordinary code.
        if (!listed(ex, d))
            code.push_back(d);
        switch (c) {
        case IC_BRANCH: {
            const uint32_t t = insn_branch_target(in, a);
            fn->labels.insert(t);
            work.push_back(t);
            // The path that is not taken resumes after the delay slot, at a + 8; an unconditional
            // branch has no such path.
            if (!insn_branch_always(in))
                work.push_back(a + 8);
            break;
        }
        case IC_BRANCH_LINK:
            add_call(insn_branch_target(in, a));
            work.push_back(a + 8);
            break;
        case IC_J: {
            const uint32_t t = insn_jump_target(in, a);
            // During discovery the target may not be known as an entry yet and is then walked as
            // part of this function; the second pass settles it.
            if (!img.contains(t) || is_other_entry(t))
                break; // a tail call
            fn->labels.insert(t);
            work.push_back(t);
            break;
        }
        case IC_JAL:
            add_call(insn_jump_target(in, a));
            work.push_back(a + 8);
            break;
        case IC_JR:
            // Register 31 holds the return address, so that jump ends the path. So does a jump for
            // which no table is recognised.
            if (in.rs != 31) {
                std::vector<uint32_t> targets;
                if (detect_jump_table(img, a, (int)in.rs, &targets)) {
                    for (uint32_t t : targets) {
                        fn->labels.insert(t);
                        work.push_back(t);
                    }
                    fn->tables[a] = targets;
                }
            }
            break;
        case IC_JALR:
            // The target is in a register and is not traced; only the return point is followed.
            work.push_back(a + 8);
            break;
        default:
            break;
        }
    }
    // The queue yields addresses in the order of the walk, so they are sorted into ascending order
    // here.
    std::sort(code.begin(), code.end());
    fn->code = std::move(code);
}

} // namespace

// prog->image, sites and externals must be filled before the call, as both passes read them.
// Addresses already in prog->entries are not explored for calls, but do get a function in the
// second pass.
void analyse_program(RecompProgram *prog, const std::vector<uint32_t> &extra)
{
    const RecompImage &img = *prog->image;
    Explorer ex;
    ex.prog = prog;
    ex.img = &img;
    // The extra element covers a last word that is not complete.
    ex.stamp.assign(img.bytes.size() / 4 + 1, 0);
    ex.coded.assign(img.bytes.size() / 4 + 1, 0);

    // Discovery: follow calls until no new entry turns up.
    std::deque<uint32_t> queue;
    auto add_entry = [&](uint32_t a) {
        // insert reports whether the address is new, so each is queued at most once and the loop
        // below comes to an end.
        if (img.contains(a) && !prog->externals.count(a) && prog->entries.insert(a).second)
            queue.push_back(a);
    };
    if (img.has_entry)
        add_entry(img.entry);
    for (uint32_t a : extra)
        add_entry(a);
    while (!queue.empty()) {
        // Only the calls of the probe are used. Its extent is thrown away because it may run on
        // into functions not yet found.
        RecompFunction probe;
        probe.entry = queue.front();
        queue.pop_front();
        std::set<uint32_t> calls;
        explore(ex, &probe, &calls);
        for (uint32_t t : calls)
            add_entry(t);
    }
    // Extents, now that every entry is known: a jump to another entry is a tail call.
    prog->funcs.clear();
    prog->funcs.reserve(prog->entries.size());
    for (uint32_t e : prog->entries) {
        RecompFunction fn;
        fn.entry = e;
        explore(ex, &fn, nullptr);
        // Functions that failed are kept too, with ok false and the reason in error.
        prog->funcs.push_back(std::move(fn));
    }
}
