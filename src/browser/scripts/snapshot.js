(function(){var K=__KEYS__;var t0=Date.now();function norm(s){return String(s||'').replace(/\s+/g,' ').trim().slice(0,80);}
var w=__ROOTS__(t0+__BUDGET__),cut=w.cut,roots=w.roots;
function first(sel){var out=[];for(var r=0;r<roots.length&&out.length<40;r++){var l=roots[r].root.querySelectorAll(sel);for(var i=0;i<l.length&&out.length<40;i++)out.push([l[i],roots[r].frame]);}return out;}
function named(o,e,frame){if(frame){o.frame=frame;if(e.id)o.selector=frame+' >>> #'+CSS.escape(e.id);}if(e.id)o.id=e.id;return o;}
var headings=first('h1,h2,h3').map(function(p){var e=p[0];var o={tag:e.tagName.toLowerCase(),text:norm(e.textContent)};if(p[1])o.frame=p[1];return o;});
var links=first('a[href]').map(function(p){var e=p[0];var o={text:norm(e.textContent),href:e.href};if(p[1])o.frame=p[1];return o;});
var buttons=first('button,[role=button],input[type=submit],input[type=button]').map(function(p){var e=p[0];var t=norm(e.textContent);if(t==='')t=norm(e.value);return named({text:t},e,p[1]);});
var inputs=first('input:not([type=hidden]),textarea,select').map(function(p){var e=p[0];var o={type:e.type||e.tagName.toLowerCase()};if(e.name)o.name=e.name;if(e.placeholder)o.placeholder=e.placeholder;return named(o,e,p[1]);});
var vw=window.innerWidth,vh=window.innerHeight;var total=0;for(var n=0;n<roots.length;n++)total+=roots[n].all.length;var clickables=[],seen=0;
scan:for(var li=0;li<roots.length;li++){if(roots[li].frame)continue;var all=roots[li].all;for(var i=0;i<all.length&&seen<5000&&clickables.length<60;i++,seen++){var el=all[i];var tag=el.tagName.toLowerCase();
if(tag==='script'||tag==='style'||tag==='noscript')continue;
if(Date.now()-t0>__BUDGET__){cut=true;break scan;}var raw=el.textContent||'';if(!raw||raw.length>400)continue;var t=raw.replace(/\s+/g,' ').trim();if(!t||t.length>40)continue;
var dup=false;for(var c=el.firstElementChild;c;c=c.nextElementSibling){if((c.textContent||'').replace(/\s+/g,' ').trim()===t){dup=true;break;}}if(dup)continue;
var r=el.getBoundingClientRect();if(r.width<2||r.height<2)continue;
clickables.push({tag:tag,text:t,x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2),inViewport:r.top<vh&&r.bottom>0&&r.left<vw&&r.right>0});}}
var a={};a[K.SnapshotAnswer.page]={title:document.title,url:location.href,headings:headings,links:links,buttons:buttons,inputs:inputs,clickables:clickables};
a[K.SnapshotAnswer.elements]=total;a[K.SnapshotAnswer.cut]=cut||total>5000;a[K.SnapshotAnswer.shut]=w.shut;return a;})()
