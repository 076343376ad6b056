/*
 * Builds the JavaScript that runs inside tab pages, each piece returned as text ready to evaluate.
 * State between runs sits on window under names starting with __brinvel: the F6 guard and the
 * monitor do nothing when their global is already there, while the picker stops the earlier picker
 * and starts again. The monitor keeps its console and network lists in the page and reads mock
 * rules from window.__brinvelMocks at each request. User actions and the picked element leave the
 * page through window.__BRINVEL__.invoke, under embed_driver_report and embed_design_pick.
 * Failures there are swallowed so that the page's own code carries on.
 */
#include "browser/page_scripts.h"

#include "browser/bridge.h"
#include "browser/page_keys.h"

namespace brinvel::browser {

// The listener sits on window in the capture phase, so it sees F6 before any handler on the
// document or an element, and stopPropagation then keeps the key from reaching them. Other capture
// listeners on window itself still run, because stopPropagation does not silence listeners on the
// same target. preventDefault cancels the web view's own F6 action. The flag is set before the
// listener is added, so a second run in the same document adds no second listener; a new document
// starts without the flag and needs the script again.
std::string tab_startup_script() {
  return R"JS((function(){
try{if(!window.__brinvelF6Guard){window.__brinvelF6Guard=true;
window.addEventListener('keydown',function(e){if(e.key==='F6'){e.preventDefault();e.stopPropagation();}},true);}}catch(e){}
})();)JS";
}

// The result of js_single_quote stands directly after the equals sign, so it has to be a complete
// literal with its quotes; a label tab-1 gives window.__brinvelEmbedLabel='tab-1'. Pasting the raw
// label here would let a quote or backslash in it break the script. There is no guard as in the
// start-up script: each run overwrites the global with the label given.
std::string tab_label_script(std::string_view label) {
  return "try{window.__brinvelEmbedLabel=" + js_single_quote(label) + ";}catch(e){}";
}

// Returns early when __brinvelMon exists, since wrapping console, fetch and XHR twice would record
// everything twice. page_keys_script() must yield a JavaScript expression, as it follows "var K=".
// Both rings share one seq counter and keep 200 entries each, so seq shows order across them and
// may have gaps within one. The first mock rule whose pattern matches decides; "continue" sends
// the request normally. Statuses 204, 205 and 304 need a null body or the Response constructor
// throws. Mocked XHR answers come from setTimeout, after send has returned. Password input is
// reported empty with masked set.
std::string page_monitor_script() {
  // The mock rules are the tool's MockRule items: their keys come from the table.
  return R"JS((function(){
if(window.__brinvelMon)return;
var K=)JS" + std::string(page_keys_script()) + R"JS(;
var CAP=200;var mon={docId:Date.now().toString(36)+Math.random().toString(36).slice(2,8),console:[],network:[]};
window.__brinvelMon=mon;var seq=0;
try{var attach=Element.prototype.attachShadow;if(attach)Element.prototype.attachShadow=function(o){var r=attach.apply(this,arguments);if(o&&o.mode==='closed')mon.closedRoots=(mon.closedRoots||0)+1;return r;};}catch(e){}
function push(list,rec){rec.seq=++seq;list.push(rec);if(list.length>CAP)list.shift();return rec;}
function errText(e,fallback){var h='';try{h=e&&(e.name||e.message)?String(e.name||'Error')+': '+String(e.message||''):String(fallback||'');}catch(x){}
var st=e&&e.stack?String(e.stack):'';return st&&h&&st.indexOf(h)!==0?h+'\n'+st:(st||h);}
function txt(v){try{if(v instanceof Error)return errText(v,String(v));if(v!==null&&typeof v==='object')return JSON.stringify(v);return String(v);}catch(e){return Object.prototype.toString.call(v);}}
function cut(s,n){s=String(s);return s.length>n?s.slice(0,n):s;}
['log','info','warn','error','debug'].forEach(function(level){var orig=console[level];if(typeof orig!=='function')return;
console[level]=function(){try{var parts=[];for(var i=0;i<arguments.length;i++)parts.push(txt(arguments[i]));push(mon.console,{level:level,text:cut(parts.join(' '),2000),ts:Date.now()});}catch(e){}return orig.apply(this,arguments);};});
window.addEventListener('error',function(ev){try{var er=ev.error;var body=er&&typeof er==='object'&&(er instanceof Error||er.name||er.message)?errText(er,ev.message):(er!==undefined&&er!==null?txt(er):(ev.message||''));push(mon.console,{level:'error',text:cut('[uncaught] '+body+' @ '+(ev.filename||'')+':'+(ev.lineno||0),2000),ts:Date.now()});}catch(e){}},true);
window.addEventListener('unhandledrejection',function(ev){try{var r=ev.reason;var body=r instanceof Error?errText(r,String(r)):txt(r);push(mon.console,{level:'error',text:cut('[unhandledrejection] '+body,2000),ts:Date.now()});}catch(e){}});
function mockFor(url){try{var cfg=window.__brinvelMocks;if(!cfg||!cfg.enabled||!cfg.rules)return null;var abs=new URL(url,location.href).href;
for(var i=0;i<cfg.rules.length;i++){var r=cfg.rules[i];var re=new RegExp('^'+String(r[K.MockRule.urlPattern]).split('*').map(function(p){return p.replace(/[.+?^\${}()|[\]\\]/g,'\\$&');}).join('.*')+'$');
if(re.test(abs)||re.test(url))return r[K.MockRule.action]==='continue'?null:r;}}catch(e){}return null;}
function mockHeaders(r){var h={'content-type':r[K.MockRule.contentType]||'application/json; charset=utf-8','access-control-allow-origin':'*'};
if(r[K.MockRule.headers]&&typeof r[K.MockRule.headers]==='object')for(var k in r[K.MockRule.headers])h[String(k).toLowerCase()]=String(r[K.MockRule.headers][k]);return h;}
function mockStatus(r){var n=Number(r[K.MockRule.status]);return n>=200&&n<=599?n:200;}
function mockBody(r,st){return st===204||st===205||st===304?null:(r[K.MockRule.body]==null?'':String(r[K.MockRule.body]));}
if(typeof window.fetch==='function'){var of=window.fetch;window.fetch=function(input,init){var rec=null;var t0=Date.now();var url='';
try{url=typeof input==='string'?input:(input&&typeof input.url==='string'?input.url:String(input||''));var m=(init&&init.method)||(input&&input.method)||'GET';
rec=push(mon.network,{type:'fetch',url:cut(url,500),method:String(m).toUpperCase(),ts:t0});}catch(e){}
var mock=mockFor(url);
if(mock){try{rec.mocked=mock[K.MockRule.action];rec.durationMs=0;}catch(e){}
if(mock[K.MockRule.action]==='block'){try{rec.status=0;rec.ok=false;rec.error='blocked by mock';}catch(e){}return Promise.reject(new TypeError('Failed to fetch (blocked by a mock rule)'));}
var st=mockStatus(mock);try{rec.status=st;rec.ok=st>=200&&st<300;}catch(e){}
return Promise.resolve(new Response(mockBody(mock,st),{status:st,headers:mockHeaders(mock)}));}
return of.apply(this,arguments).then(function(res){try{if(rec){rec.status=res.status;rec.ok=res.ok;rec.durationMs=Date.now()-t0;}}catch(e){}return res;},
function(err){try{if(rec){rec.status=0;rec.ok=false;rec.error=cut(txt(err),500);rec.durationMs=Date.now()-t0;}}catch(e){}throw err;});};}
if(window.XMLHttpRequest){var XP=XMLHttpRequest.prototype;var oo=XP.open,os=XP.send;
XP.open=function(m,u){try{this.__brinvelXhr={method:String(m||'GET').toUpperCase(),url:cut(String(u),500),full:String(u)};}catch(e){}return oo.apply(this,arguments);};
XP.send=function(){var mock=null;try{var x=this.__brinvelXhr||{method:'GET',url:'',full:''};var t0=Date.now();var rec=push(mon.network,{type:'xhr',url:x.url,method:x.method,ts:t0});var self=this;
mock=mockFor(x.full);
if(mock){rec.mocked=mock[K.MockRule.action];rec.durationMs=0;
var def=function(k,v){Object.defineProperty(self,k,{value:v,configurable:true});};
var fire=function(t){try{self.dispatchEvent(new ProgressEvent(t));}catch(e){}};
setTimeout(function(){if(mock[K.MockRule.action]==='block'){rec.status=0;rec.ok=false;rec.error='blocked by mock';def('readyState',4);def('status',0);fire('readystatechange');fire('error');fire('loadend');return;}
var st=mockStatus(mock),body=mockBody(mock,st)||'',h=mockHeaders(mock);rec.status=st;rec.ok=st>=200&&st<300;
var value=body;if(self.responseType==='json'){try{value=JSON.parse(body);}catch(e){value=null;}}
def('readyState',4);def('status',st);def('statusText','');def('responseURL',new URL(x.full,location.href).href);def('response',value);
if(self.responseType===''||self.responseType==='text')def('responseText',body);
def('getResponseHeader',function(n){var v=h[String(n).toLowerCase()];return v===undefined?null:v;});
def('getAllResponseHeaders',function(){return Object.keys(h).map(function(k){return k+': '+h[k];}).join('\r\n');});
fire('readystatechange');fire('load');fire('loadend');},0);return;}
this.addEventListener('loadend',function(){try{rec.status=self.status;rec.ok=self.status>=200&&self.status<400;rec.durationMs=Date.now()-t0;}catch(e){}});}catch(e){}
if(mock)return;return os.apply(this,arguments);};}
function report(rec){try{var b=window.__BRINVEL__;if(!b)return;var p=b.invoke('embed_driver_report',{id:'__action',payload:JSON.stringify(rec)});if(p&&p.catch)p.catch(function(){});}catch(e){}}
function selectorOf(el){try{if(el.id)return '#'+(window.CSS&&CSS.escape?CSS.escape(el.id):el.id);var t=el.tagName.toLowerCase();
var at=['data-testid','data-test','name','aria-label'];for(var i=0;i<at.length;i++){var v=el.getAttribute(at[i]);if(v)return t+'['+at[i]+'="'+v.replace(/"/g,'\\"')+'"]';}
var parts=[];var cur=el;while(cur&&cur.nodeType===1&&cur!==document.documentElement&&parts.length<5){var tag=cur.tagName.toLowerCase();
if(cur.id){parts.unshift('#'+(window.CSS&&CSS.escape?CSS.escape(cur.id):cur.id));break;}
var n=1,s=cur;while((s=s.previousElementSibling))if(s.tagName===cur.tagName)n++;parts.unshift(tag+':nth-of-type('+n+')');cur=cur.parentElement;}
return parts.join(' > ');}catch(e){return '';}}
if(location.href&&location.href!=='about:blank')report({type:'goto',url:location.href});
document.addEventListener('click',function(e){try{var el=e.target;if(!el||el.nodeType!==1)return;var a=el.closest?el.closest('a[href]'):null;
report({type:'click',selector:selectorOf(el),text:cut((el.innerText||el.value||'').trim(),80),href:a?a.href:''});}catch(err){}},true);
function edited(e){try{var el=e.target;if(!el||el.nodeType!==1)return;var tag=el.tagName;if(tag!=='INPUT'&&tag!=='TEXTAREA'&&tag!=='SELECT')return;
var type=String(el.type||'').toLowerCase();if(type==='file'||type==='checkbox'||type==='radio')return;
report({type:'input',selector:selectorOf(el),value:type==='password'?'':cut(String(el.value),2000),masked:type==='password'});}catch(err){}}
document.addEventListener('input',edited,true);document.addEventListener('change',edited,true);
})();)JS";
}

// The overlay has pointer-events none, so elementFromPoint finds the page's element beneath it.
// The choice is hovered plus depth: Alt+wheel up raises depth by one parent, short of body, and
// moving to another element resets it. For div, button, span with the span hovered and depth 1,
// chain() marks index 3-1-1=1, the button. sel() prefers an id, then test attributes, href, name,
// aria-label and a class that does not look generated, with the bare tag last. css() reports
// values that differ from a blank element of the same tag. Listeners must be removed with the same
// capture flag they were added with.
std::string design_pick_script() {
  return R"JS((function(){
if(window.__brinvelPickStop){try{window.__brinvelPickStop();}catch(e){}}
var root=document.createElement('div');root.id='__brinvelPickOverlay';
root.style.cssText='position:fixed;left:0;top:0;right:0;bottom:0;z-index:2147483647;pointer-events:none;';
document.documentElement.appendChild(root);var sh=root.attachShadow({mode:'closed'});
sh.innerHTML='<style>.b{position:fixed;border:2px solid #2563eb;background:rgba(37,99,235,.10);border-radius:6px;box-sizing:border-box;display:none}'+
'.p{position:fixed;background:rgba(147,197,253,.22);display:none}'+
'.t{position:fixed;background:#2563eb;color:#fff;font:12px/22px monospace;padding:0 6px;border-radius:4px;white-space:nowrap;display:none}'+
'.t .d{opacity:.6}.h{position:fixed;left:50%;bottom:18px;transform:translateX(-50%);background:rgba(17,20,26,.94);color:#e5e7eb;font:12px/1.6 sans-serif;padding:6px 14px;border-radius:999px}'+
'.s{opacity:.5;margin:0 8px}.k{display:inline-block;border:1px solid #6b7280;border-radius:4px;padding:0 4px;font:11px monospace}</style>'+
'<div class="p"></div><div class="b"></div><div class="t"></div><div class="h">选择元素 <span class="s">|</span> <span class="k">Alt</span>+滚轮 上钻父级<span class="s">|</span> <span class="k">Esc</span> 退出</div>';
var box=sh.querySelector('.b'),pad=sh.querySelector('.p'),tip=sh.querySelector('.t');
var hovered=null,depth=0;
function unstable(c){if(!c)return true;if(/^(astro-|css-|jsx-|sc-|emotion-|ant-motion)/.test(c))return true;if(/^[a-z]?[0-9a-f]{6,}$/i.test(c))return true;if(/_[a-z0-9]{5,}$/i.test(c))return true;if(/[0-9]/.test(c)&&c.length>=8)return true;return false;}
function esc(s){return (window.CSS&&CSS.escape)?CSS.escape(s):s;}
function stableClass(el){if(typeof el.className!=='string')return null;var l=el.className.split(/\s+/);for(var i=0;i<l.length;i++){if(l[i]&&!unstable(l[i]))return l[i];}return null;}
function goodId(el){var id=el.id;return id&&id.indexOf('__brinvel')!==0&&!unstable(id)?id:null;}
function tag(el){return el.tagName.toLowerCase();}
function sel(el){if(!el||el.nodeType!==1)return '';var t=tag(el);var id=goodId(el);if(id)return '#'+esc(id);
var at=['data-testid','data-test','data-cy','data-qa'];for(var i=0;i<at.length;i++){var v=el.getAttribute(at[i]);if(v)return '['+at[i]+'="'+v+'"]';}
if(t==='a'&&el.hasAttribute('href'))return 'a[href="'+el.getAttribute('href')+'"]';
if(el.hasAttribute('name'))return t+'[name="'+el.getAttribute('name')+'"]';
if(el.hasAttribute('aria-label'))return t+'[aria-label="'+el.getAttribute('aria-label')+'"]';
var c=stableClass(el);if(c){var base=t+'.'+esc(c);var n=0;try{n=document.querySelectorAll(base).length;}catch(e){}
var p=el.parentElement;if(n>1&&p){var same=[];for(var j=0;j<p.children.length;j++)if(p.children[j].tagName===el.tagName)same.push(p.children[j]);if(same.length>1)base+=':nth-of-type('+(same.indexOf(el)+1)+')';}return base;}
return t;}
function short(el){var t=tag(el);var id=goodId(el);if(id)return t+'#'+id;var c=stableClass(el);if(c)return t+'.'+c;return t;}
function climb(el,n){var cur=el;for(var i=0;i<n;i++){var p=cur.parentElement;if(!p||p===document.body||p===document.documentElement)break;cur=p;}return cur;}
function target(){return hovered?climb(hovered,depth):null;}
function chain(){var list=[];var cur=hovered;while(cur&&cur!==document.body&&cur!==document.documentElement&&list.length<6){list.unshift(cur);cur=cur.parentElement;}
var idx=list.length-1-depth;if(idx<0)idx=0;return {els:list,segs:list.map(short),curIdx:idx};}
var defaults={};
function defaultsOf(t){if(defaults[t])return defaults[t];var d=document.createElement(t);d.style.position='absolute';d.style.left='-99999px';document.body.appendChild(d);var cs=getComputedStyle(d);var o={};for(var i=0;i<cs.length;i++)o[cs[i]]=cs.getPropertyValue(cs[i]);
['margin','padding','border','flex','gap','transition','animation','border-radius'].forEach(function(k){o[k]=cs.getPropertyValue(k);});d.remove();defaults[t]=o;return o;}
var groups={layout:['display','position','top','right','bottom','left','z-index','float'],box:['width','height','margin','padding','border','border-radius','box-sizing','overflow'],
flexgrid:['flex','flex-direction','justify-content','align-items','gap','grid-template-columns'],type:['font-family','font-size','font-weight','line-height','letter-spacing','text-align'],
color:['color','background-color','opacity','box-shadow'],motion:['transition','transform','animation']};
function css(el){var cs=getComputedStyle(el);var d=defaultsOf(tag(el));var out={};Object.keys(groups).forEach(function(g){var o={};var any=false;groups[g].forEach(function(k){var v=cs.getPropertyValue(k);
if(!v||v===d[k]||v==='none'||v==='normal'||v==='auto'||v==='0px')return;o[k]=v;any=true;});if(any)out[g]=o;});return out;}
function trim(h){if(h.length<=1200)return h;return h.slice(0,1200)+'\n… (已截断，原长 '+h.length+' 字符)';}
function react(el){try{var k=Object.keys(el).find(function(n){return n.indexOf('__reactFiber$')===0;});if(!k)return null;var f=el[k];
var owner=f._debugOwner,name=null;if(owner&&owner.type)name=owner.type.displayName||owner.type.name||null;if(!name&&f.return&&f.return.type&&typeof f.return.type!=='string')name=f.return.type.displayName||f.return.type.name||null;
var src=f._debugSource?(f._debugSource.fileName+':'+f._debugSource.lineNumber):null;if(!name&&!src)return null;return {name:name||null,source:src};}catch(e){return null;}}
function paint(){var t=target();if(!t){box.style.display=pad.style.display=tip.style.display='none';return;}
var r=t.getBoundingClientRect();box.style.display='block';box.style.left=r.left+'px';box.style.top=r.top+'px';box.style.width=r.width+'px';box.style.height=r.height+'px';
var cs=getComputedStyle(t);var pl=parseFloat(cs.paddingLeft)||0,pr=parseFloat(cs.paddingRight)||0,pt=parseFloat(cs.paddingTop)||0,pb=parseFloat(cs.paddingBottom)||0;
if(pl||pr||pt||pb){pad.style.display='block';pad.style.left=(r.left+pl)+'px';pad.style.top=(r.top+pt)+'px';pad.style.width=Math.max(0,r.width-pl-pr)+'px';pad.style.height=Math.max(0,r.height-pt-pb)+'px';}else pad.style.display='none';
var c=chain();tip.innerHTML='';c.segs.forEach(function(s,i){if(i)tip.appendChild(document.createTextNode(' › '));var sp=document.createElement('span');sp.textContent=s;if(i!==c.curIdx)sp.className='d';tip.appendChild(sp);});
tip.appendChild(document.createTextNode(' '+Math.round(r.width)+'×'+Math.round(r.height)));tip.style.display='block';
var th=tip.offsetHeight||22;var top=r.top-th-6;if(top<4)top=r.bottom+6;var left=Math.max(4,Math.min(r.left,innerWidth-tip.offsetWidth-4));tip.style.top=top+'px';tip.style.left=left+'px';}
function onMove(e){var el=document.elementFromPoint(e.clientX,e.clientY);if(!el||el===root)return;if(el!==hovered){hovered=el;depth=0;}paint();}
function onWheel(e){if(!e.altKey||!hovered)return;e.preventDefault();if(e.deltaY<0){var up=climb(hovered,depth+1);if(up!==climb(hovered,depth)&&up.parentElement)depth++;}else if(depth>0)depth--;paint();}
function onClick(e){e.preventDefault();e.stopPropagation();var t=target();if(!t)return;var r=t.getBoundingClientRect();var c=chain();
var rec={selector:sel(t),chain:{segs:c.segs,curIdx:c.curIdx},rect:{x:Math.round(r.x),y:Math.round(r.y),w:Math.round(r.width),h:Math.round(r.height)},dpr:window.devicePixelRatio||1,url:location.href,
html:trim(t.outerHTML||''),css:css(t),react:react(t),parents:[climb(hovered,depth+1),climb(hovered,depth+2)].map(function(p){return {tag:short(p),selector:sel(p)};})};
stop();try{var p=window.__BRINVEL__.invoke('embed_design_pick',{payload:JSON.stringify(rec)});if(p&&p.catch)p.catch(function(){});}catch(e){}}
function onKey(e){if(e.key==='Escape'){e.preventDefault();e.stopPropagation();stop();}}
function stop(){document.removeEventListener('mousemove',onMove,true);document.removeEventListener('click',onClick,true);document.removeEventListener('wheel',onWheel,{capture:true});
document.removeEventListener('keydown',onKey,true);window.removeEventListener('scroll',paint,true);window.removeEventListener('resize',paint);
if(document.body)document.body.style.cursor='';root.remove();window.__brinvelPickStop=null;}
window.__brinvelPickStop=stop;
document.addEventListener('mousemove',onMove,true);document.addEventListener('click',onClick,true);document.addEventListener('wheel',onWheel,{capture:true,passive:false});
document.addEventListener('keydown',onKey,true);window.addEventListener('scroll',paint,true);window.addEventListener('resize',paint);
if(document.body)document.body.style.cursor='crosshair';
})())JS";
}

}  // namespace brinvel::browser
